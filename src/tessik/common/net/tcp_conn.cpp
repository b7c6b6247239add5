// TcpConn.
#include "tessik/common/net/tcp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tessik::net {

namespace asio = boost::asio;

// A failure comes back in ec instead of as an exception, so the end of the stream is an IoResult
// with its own code and n = 0. A read may return fewer bytes than out holds.
asio::awaitable<IoResult> TcpConn::ReadSome(std::span<std::uint8_t> out) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, Error::FromCode(ec)};
}

// async_write repeats partial sends until every piece is out or one fails; n then counts what was
// sent before the failure. Run one WriteAll at a time, or the bytes of two calls could mix.
asio::awaitable<IoResult> TcpConn::WriteAll(std::span<const asio::const_buffer> pieces) {
  auto [ec, n] = co_await asio::async_write(socket_, pieces, asio::as_tuple(asio::use_awaitable));
  co_return IoResult{n, Error::FromCode(ec)};
}

void TcpConn::Close() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

Destination DestinationFromEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  Address addr;
  if (a.is_v4()) {
    addr = Address::IPv4(a.to_v4().to_bytes());
  } else {
    auto b = a.to_v6().to_bytes();
    addr = *IPAddress(std::span<const std::uint8_t>(b.data(), b.size()));
  }
  return TCPDestination(addr, ep.port());
}

Destination TcpConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  // A closed or unconnected socket has no endpoint to report, so the caller gets a default
  // Destination rather than an exception.
  return ec ? Destination{} : DestinationFromEndpoint(ep);
}

Destination TcpConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? Destination{} : DestinationFromEndpoint(ep);
}

}  // namespace tessik::net
