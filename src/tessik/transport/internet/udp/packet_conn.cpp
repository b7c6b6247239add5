// PacketConnWrapper.
#include "tessik/transport/internet/udp/packet_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/transport/internet/endpoint.h"

namespace tessik::internet {

namespace asio = boost::asio;

// Carries a connection's reads and writes over one unconnected UDP socket. ReadSome goes through
// ReadFrom and keeps the count and error, while WriteAll and WriteTo each make a single send and
// differ in where the peer comes from. Errors travel in the returned result.
asio::awaitable<net::IoResult> PacketConnWrapper::ReadSome(std::span<std::uint8_t> out) {
  Datagram d = co_await ReadFrom(out);
  co_return net::IoResult{d.n, d.err};
}

asio::awaitable<Datagram> PacketConnWrapper::ReadFrom(std::span<std::uint8_t> out) {
  Datagram d;
  // A datagram longer than out is cut, and its rest cannot be read later.
  auto [ec, n] = co_await PacketConn.async_receive_from(asio::buffer(out.data(), out.size()), d.from,
                                                        asio::as_tuple(asio::use_awaitable));
  d.n = n;
  d.err = Error::FromCode(ec);
  co_return d;
}

asio::awaitable<net::IoResult> PacketConnWrapper::WriteAll(std::span<const asio::const_buffer> pieces) {
  // No loop for a remainder: UDP sends a datagram whole or fails.
  auto [ec, n] = co_await PacketConn.async_send_to(pieces, Dest, asio::as_tuple(asio::use_awaitable));
  co_return net::IoResult{n, Error::FromCode(ec)};
}

asio::awaitable<net::IoResult> PacketConnWrapper::WriteTo(std::span<const std::uint8_t> payload,
                                                          asio::ip::udp::endpoint to) {
  auto [ec, n] = co_await PacketConn.async_send_to(asio::buffer(payload.data(), payload.size()), to,
                                                   asio::as_tuple(asio::use_awaitable));
  co_return net::IoResult{n, Error::FromCode(ec)};
}

void PacketConnWrapper::Close() {
  boost::system::error_code ec;
  PacketConn.close(ec);
}

net::Destination PacketConnWrapper::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = PacketConn.local_endpoint(ec);
  // A closed socket has no local endpoint and gives an empty Destination.
  return ec ? net::Destination{} : FromUdpEndpoint(ep);
}

net::Destination PacketConnWrapper::RemoteAddr() const { return FromUdpEndpoint(Dest); }

}  // namespace tessik::internet
