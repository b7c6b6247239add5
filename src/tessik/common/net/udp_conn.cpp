// UdpConn.
#include "tessik/common/net/udp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/common/net/tcp_conn.h"

namespace tessik::net {

namespace asio = boost::asio;

// One receive takes one datagram. The part that does not fit in out is lost, not kept for the next
// call, so out must have room for the largest datagram expected.
asio::awaitable<IoResult> UdpConn::ReadSome(std::span<std::uint8_t> out) {
  auto [ec, n] = co_await socket_.async_receive(asio::buffer(out.data(), out.size()),
                                                asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, Error::FromCode(ec)};
}

// A single send gathers the pieces into one datagram, so the pieces of one call must make up a
// whole message.
asio::awaitable<IoResult> UdpConn::WriteAll(std::span<const asio::const_buffer> pieces) {
  auto [ec, n] = co_await socket_.async_send(pieces, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, Error::FromCode(ec)};
}

void UdpConn::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

namespace {
Destination toDestination(const asio::ip::udp::endpoint& ep) {
  // The shared converter takes a TCP endpoint and marks its result as TCP, so the network is
  // overwritten afterwards.
  Destination d = DestinationFromEndpoint(asio::ip::tcp::endpoint(ep.address(), ep.port()));
  d.network = Network::UDP;
  return d;
}
}  // namespace

Destination UdpConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? Destination{} : toDestination(ep);
}

Destination UdpConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? Destination{} : toDestination(ep);
}

}  // namespace tessik::net
