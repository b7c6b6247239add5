// PacketConnWrapper: the Connection of an unconnected UDP dial. Each read is one datagram from
// any sender (the sender is dropped), each write one datagram to Dest; ReadFrom/WriteTo reach
// the socket directly for callers that need other peers.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "tessik/transport/internet/connection.h"

namespace tessik::internet {

struct Datagram {
  std::size_t n = 0;
  boost::asio::ip::udp::endpoint from;
  Error err;
};

class PacketConnWrapper final : public Connection {
 public:
  PacketConnWrapper(boost::asio::ip::udp::socket socket, boost::asio::ip::udp::endpoint dest)
      : PacketConn(std::move(socket)), Dest(dest) {}

  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override;
  // All pieces go out as one datagram.
  boost::asio::awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  void Close() override;
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;
  bool IsDatagram() const override { return true; }

  boost::asio::awaitable<Datagram> ReadFrom(std::span<std::uint8_t> out);
  boost::asio::awaitable<net::IoResult> WriteTo(std::span<const std::uint8_t> payload,
                                                boost::asio::ip::udp::endpoint to);

  boost::asio::ip::udp::socket PacketConn;
  const boost::asio::ip::udp::endpoint Dest;
};

}  // namespace tessik::internet
