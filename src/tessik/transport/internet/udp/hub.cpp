// The UDP listener.
#include "tessik/transport/internet/udp/hub.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "tessik/common/log/logging.h"
#include "tessik/transport/internet/endpoint.h"
#include "tessik/transport/internet/pool.h"
#include "tessik/transport/internet/sys_error.h"

namespace tessik::internet::udp {

namespace asio = boost::asio;
using asio::ip::udp;

// Binds a UDP socket and serves it both ways: ListenUDP sets the socket up and starts receiveLoop
// on the hub's io_context, which passes datagrams one at a time to the handler, and WriteTo sends
// from the same socket. The running loop owns a reference to the Hub, so dropping the outside
// references does not stop it; Close() does, by closing the socket and so aborting the pending
// receive. addr_ is filled before the loop starts and is only read afterwards.
Result<std::shared_ptr<Hub>> Hub::ListenUDP(const session::Context& ctx, const net::Address& address, net::Port port,
                                            PacketHandler handler) {
  net::Address addr = address;
  if (addr.IsDomain()) {
    if (addr.Domain() != "localhost") return Error::New("domain address is not allowed for listening: ", addr.Domain());
    addr = net::LocalHostIP();
  }
  auto ip = ToAsioAddress(addr);
  if (!ip) return Error::New("failed to listen UDP: no address");
  std::string text = addr.String() + ":" + std::to_string(port);
  auto hub = std::make_shared<Hub>(ConnectionPool().Next(), std::move(handler));
  udp::endpoint ep(*ip, port);
  boost::system::error_code ec;
  hub->socket_.open(ep.protocol(), ec);
  if (ec) return SocketError("listen udp", text, "socket", ec);
#ifdef _WIN32
  // Without it another program could bind the same port with SO_REUSEADDR and take our datagrams.
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE> exclusive(true);
  hub->socket_.set_option(exclusive, ec);
  if (ec) return SocketError("listen udp", text, "setsockopt", ec);
#endif
  // Lets an IPv6 socket take IPv4 datagrams too. A failure is not fatal, as bind() overwrites ec.
  if (ip->is_v6()) hub->socket_.set_option(asio::ip::v6_only(false), ec);
  hub->socket_.bind(ep, ec);
  if (ec) return SocketError("listen udp", text, "bind", ec);
  // Read back from the socket, so a requested port 0 becomes the port the system chose.
  hub->addr_ = FromUdpEndpoint(hub->socket_.local_endpoint(ec));
  log::LogInfo(&ctx, "transport/internet/udp", Error(), "listening UDP on ", text);
  asio::co_spawn(hub->io_, receiveLoop(hub), asio::detached);
  return hub;
}

asio::awaitable<void> Hub::receiveLoop(std::shared_ptr<Hub> self) {
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    udp::endpoint from;
    auto room = b.Room();
    auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(room.data(), room.size()), from,
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // These two codes are what closing the socket brings about, so a normal Close() logs
      // nothing.
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
        log::LogInfo(nullptr, "transport/internet/udp", Error::FromCode(ec), "failed to read UDP msg");
      break;
    }
    if (n == 0) continue;
    if (b.Commit(static_cast<std::int32_t>(n))) continue;
    // Filled member by member: g++ 12 mishandles brace-initialised aggregates in coroutines.
    Packet p;
    p.Payload = std::move(b);
    p.Source = FromUdpEndpoint(from);
    // The next receive starts after the handler is done; meanwhile datagrams queue in the system's
    // socket buffer, which drops them when full.
    co_await self->handler_(std::move(p));
  }
}

asio::awaitable<Result<std::size_t>> Hub::WriteTo(std::span<const std::uint8_t> payload, net::Destination dest) {
  auto ip = ToAsioAddress(dest.address);
  if (!ip) co_return Error::New("not an IP destination: ", dest.String());
  // A dual-stack socket reaches IPv4 clients through their mapped address.
  if (ip->is_v4() && addr_.address.IsIPv6()) *ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip->to_v4());
  // The payload is not copied, so the caller keeps it valid until this completes.
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()),
                                                udp::endpoint(*ip, dest.port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  co_return n;
}

void Hub::Close() {
  auto doClose = [this] {
    boost::system::error_code ec;
    socket_.close(ec);
  };
  // Waiting on the io_context's own thread would block the very thread that must run the posted
  // close, and a stopped context would not run it at all; both cases close directly.
  if (io_.get_executor().running_in_this_thread() || io_.stopped()) {
    doClose();
    return;
  }
  std::promise<void> done;
  asio::post(io_, [&] {
    doClose();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tessik::internet::udp
