// The TCP listener: binds exactly the given address, accepts in a loop and pins each accepted
// connection to one io_context of the connection pool.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "tessik/common/log/logging.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/transport/internet/descriptors.h"
#include "tessik/transport/internet/endpoint.h"
#include "tessik/transport/internet/pool.h"
#include "tessik/transport/internet/sys_error.h"
#include "tessik/transport/internet/tcp/tcp.h"

namespace tessik::internet::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::io_context& io, ConnHandler handler, bool keepAlive)
      : io_(io), acceptor_(io), handler_(std::move(handler)), keepAlive_(keepAlive) {}

  Error Bind(const tcp::endpoint& ep, const std::string& text) {
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    if (ec) return SocketError("listen tcp", text, "socket", ec);
#ifdef _WIN32
    // On Windows SO_REUSEADDR would let another program bind the same port and take our
    // connections; exclusive use refuses any second binding.
    asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive(true);
    acceptor_.set_option(exclusive, ec);
    if (ec) return SocketError("listen tcp", text, "setsockopt", ec);
#else
    // Linux refuses a second listener on a bound port even with this option; it only lets a
    // restarted core reuse a port whose old connections sit in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(ep, ec);
    if (ec) return SocketError("listen tcp", text, "bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return SocketError("listen tcp", text, "listen", ec);
    auto local = acceptor_.local_endpoint(ec);
    addr_ = net::TCPDestination(FromAsioAddress(local.address()), local.port());
    return {};
  }

  void Start() {
    asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
  }

  net::Destination Addr() const override { return addr_; }

  Error Close() override {
    auto self = shared_from_this();
    auto doClose = [self] {
      self->closed_ = true;
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    };
    if (io_.get_executor().running_in_this_thread() || io_.stopped()) {
      doClose();
      return {};
    }
    std::promise<void> done;
    asio::post(io_, [&] {
      doClose();
      done.set_value();
    });
    done.get_future().wait();
    return {};
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<TcpListener> self) {
    for (;;) {
      asio::io_context& target = ConnectionPool().Next();
      auto [ec, sock] = co_await self->acceptor_.async_accept(target, asio::as_tuple(asio::use_awaitable));
      if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec == asio::error::connection_aborted) continue;  // the peer gave up while it waited
      if (ec) {
        // Out of descriptors the connection waits in the backlog: one warning for the shortage,
        // then a retry every half second until one is free. Anything else is logged and retried
        // after a pause too, so a failing accept never spins.
        auto pause = std::chrono::milliseconds(500);
        if (IsDescriptorShortage(ec)) {
          NoteDescriptorShortage("accept", ec);
        } else {
          log::LogWarning(nullptr, "transport/internet/tcp", Error::FromCode(ec), "failed to accepted raw connections");
          pause = std::chrono::milliseconds(50);
        }
        asio::steady_timer t(self->io_, pause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      NoteDescriptorAvailable();
      boost::system::error_code ignored;
      sock.set_option(asio::socket_base::keep_alive(self->keepAlive_), ignored);
      // Small writes (a response head, then its body) leave at once instead of waiting for the
      // peer's delayed acknowledgement.
      sock.set_option(tcp::no_delay(true), ignored);
      self->handler_(std::make_shared<net::TcpConn>(std::move(sock)), target.get_executor());
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  ConnHandler handler_;
  bool keepAlive_;
  bool closed_ = false;  // touched only on io_
  net::Destination addr_;
};

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(const session::Context& ctx, const net::Address& address, net::Port port,
                                            const MemoryStreamConfig& settings, ConnHandler handler) {
  std::string text = address.String() + ":" + std::to_string(port);
  auto ip = ToAsioAddress(address);
  if (!ip) return Error::New("failed to listen TCP on ", text).Base(Error::New("not an IP address"));
  const auto& so = settings.SocketSettings;
  bool keepAlive = so && so->TcpKeepAliveIdle > 0 && so->TcpKeepAliveInterval > 0;
  auto l = std::make_shared<TcpListener>(ConnectionPool().Next(), std::move(handler), keepAlive);
  if (auto err = l->Bind(tcp::endpoint(*ip, port), text)) return Error::New("failed to listen TCP on ", text).Base(err);
  log::LogInfo(&ctx, "transport/internet/tcp", Error(), "listening TCP on ", text);
  l->Start();
  return std::shared_ptr<Listener>(l);
}

}  // namespace tessik::internet::tcp
