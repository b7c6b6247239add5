// DefaultSystemDialer: TCP connect with time-out, keep-alive and local address; unconnected UDP.
#include "tessik/transport/internet/system_dialer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "tessik/common/log/logging.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/common/signal/done.h"
#include "tessik/transport/internet/descriptors.h"
#include "tessik/transport/internet/endpoint.h"
#include "tessik/transport/internet/udp/packet_conn.h"

namespace tessik::internet {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Opens outgoing TCP and UDP sockets for a destination and returns them wrapped as Connections.
// Dial() picks the path by network: dialTCP resolves the name, then tries the addresses one after
// another under a single timer, while dialUDP resolves, binds and returns without contacting the
// peer. In dialTCP the timer and the context's cancellation both act by closing the shared socket,
// which makes a pending connect fail; a flag then tells a time-out from the rest. Both paths
// report descriptor shortage, or its end, straight after opening a socket.
constexpr int kKeepAliveSeconds = 45;

struct KeepAlive {
  bool on = true;
  int idle = kKeepAliveSeconds;
  int interval = kKeepAliveSeconds;
};

Result<KeepAlive> keepAliveFor(const config::SocketConfig* so) {
  KeepAlive k;
  if (!so) return k;
  std::int64_t idle = so->TcpKeepAliveIdle, interval = so->TcpKeepAliveInterval;
  // The product is negative just when the signs are opposite: -1 and 30 give -30 and are refused,
  // while -1 and 0 give 0 and go on to switch keep-alive off.
  if (idle * interval < 0)
    return Error::New("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", idle, " ", interval);
  if (idle < 0 || interval < 0) {
    k.on = false;
    return k;
  }
  // Zero means not set and leaves the default: idle 30 with interval 0 ends as 30 and 45 seconds.
  if (idle > 0) k.idle = static_cast<int>(idle);
  if (interval > 0) k.interval = static_cast<int>(interval);
  return k;
}

void applyKeepAlive(tcp::socket& s, const KeepAlive& k) {
  boost::system::error_code ec;
  // Needs an open socket. Failures are ignored, so a dial does not fail over keep-alive.
  s.set_option(asio::socket_base::keep_alive(k.on), ec);
  if (!k.on) return;
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  auto fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, reinterpret_cast<const char*>(&k.idle), sizeof k.idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, reinterpret_cast<const char*>(&k.interval), sizeof k.interval);
#endif
}

// The source address to bind: none for an absent or any-address.
std::optional<asio::ip::address> resolveSrcAddr(const net::Address& source) {
  auto ip = ToAsioAddress(source);
  // The any-address of either family counts as unspecified. On nullopt dialTCP skips its bind and
  // dialUDP binds a wildcard endpoint.
  if (!ip || ip->is_unspecified()) return std::nullopt;
  return ip;
}

// Closes the socket on the connection's cancellation, on the socket's own executor.
template <class Socket>
void closeOnCancel(const session::Context& ctx, const std::shared_ptr<Socket>& sock) {
  if (!ctx.cancel) return;
  // Weak, so the registered callback does not keep a finished dial's socket open; once dialTCP has
  // returned, a late cancellation finds nothing to close.
  std::weak_ptr<Socket> weak = sock;
  ctx.cancel->OnClose([weak, ex = sock->get_executor()] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        s->close(ec);
      }
    });
  });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> dialTCP(session::Context ctx, net::Address source,
                                                             net::Destination dest,
                                                             const config::SocketConfig* sockopt,
                                                             std::chrono::milliseconds timeout) {
  auto keepAlive = keepAliveFor(sockopt);
  if (!keepAlive.Ok()) co_return keepAlive.error();
  auto ex = co_await asio::this_coro::executor;

  auto state = std::make_shared<bool>(false);  // timed out
  auto sock = std::make_shared<tcp::socket>(ex);
  closeOnCancel(ctx, sock);
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([state, weak = std::weak_ptr<tcp::socket>(sock)](boost::system::error_code ec) {
    if (ec) return;
    *state = true;
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });

  std::vector<tcp::endpoint> endpoints;
  if (auto ip = ToAsioAddress(dest.address)) {
    // An address needs no resolver, whose lookups run on a thread of their own: asking it costs
    // a hop there and back on the way to every connection.
    endpoints.emplace_back(*ip, dest.port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(HostText(dest.address), std::to_string(dest.port),
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) {
      timer.cancel();
      co_return Error::New("dial tcp ", dest.NetAddr()).Base(Error::FromCode(rec));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto src = resolveSrcAddr(source);
  Error last;
  for (const tcp::endpoint& ep : endpoints) {
    if (*state || (ctx.cancel && ctx.cancel->IsDone())) break;
    boost::system::error_code ec;
    sock->open(ep.protocol(), ec);
    if (IsDescriptorShortage(ec)) {
      NoteDescriptorShortage("dial tcp", ec);
    } else if (!ec) {
      NoteDescriptorAvailable();
    }
    if (!ec && src) sock->bind(tcp::endpoint(*src, 0), ec);
    if (ec) {
      last = Error::FromCode(ec);
      sock->close(ec);
      continue;
    }
    applyKeepAlive(*sock, *keepAlive);
    auto [cec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec && !*state) {
      timer.cancel();
      // As on accepted connections: small writes leave at once.
      sock->set_option(tcp::no_delay(true), ec);
      co_return std::shared_ptr<Connection>(std::make_shared<net::TcpConn>(std::move(*sock)));
    }
    last = Error::FromCode(cec);
    sock->close(ec);
  }
  timer.cancel();
  if (*state) co_return Error::New("dial tcp ", dest.NetAddr(), ": i/o timeout");
  if (ctx.cancel && ctx.cancel->IsDone()) co_return Error::Canceled();
  if (!last) last = Error::New("no address");
  co_return Error::New("dial tcp ", dest.NetAddr()).Base(last);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> dialUDP(session::Context ctx, net::Address source,
                                                             net::Destination dest) {
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(HostText(dest.address), std::to_string(dest.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return Error::New("dial udp ", dest.NetAddr()).Base(Error::FromCode(rec));
  // The first address is used without trying others: with no handshake, nothing here could show
  // that another one is needed.
  udp::endpoint to = results.begin()->endpoint();
  // A socket of the destination's family: an IPv4 wildcard socket cannot send to IPv6.
  auto src = resolveSrcAddr(source);
  udp::endpoint local = src ? udp::endpoint(*src, 0)
                            : udp::endpoint(to.address().is_v6() ? udp::v6() : udp::v4(), 0);
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (IsDescriptorShortage(ec)) {
    NoteDescriptorShortage("dial udp", ec);
  } else if (!ec) {
    NoteDescriptorAvailable();
  }
  // Binding now fixes the local port, so LocalAddr() can report it before the first write.
  if (!ec) s.bind(local, ec);
  if (ec) co_return Error::New("dial udp ", dest.NetAddr()).Base(Error::FromCode(ec));
  (void)ctx;
  co_return std::shared_ptr<Connection>(std::make_shared<PacketConnWrapper>(std::move(s), to));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> DefaultSystemDialer::Dial(session::Context ctx,
                                                                               net::Address source,
                                                                               net::Destination dest,
                                                                               const config::SocketConfig* sockopt) {
  log::LogDebug(&ctx, "transport/internet", Error(), "dialing to ", dest.String());
  if (dest.network == net::Network::TCP) co_return co_await dialTCP(ctx, source, dest, sockopt, connectTimeout_);
  if (dest.network == net::Network::UDP) co_return co_await dialUDP(ctx, source, dest);
  co_return Error::New("unknown network ", net::NetworkName(dest.network));
}

SystemDialer& EffectiveSystemDialer() {
  // Built once, on the first call, even when threads race for it.
  static DefaultSystemDialer dialer;
  return dialer;
}

}  // namespace tessik::internet
