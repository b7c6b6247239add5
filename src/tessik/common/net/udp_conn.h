// UdpConn: a Conn over a connected Asio UDP socket; each read and each write is one datagram.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "tessik/common/net/conn.h"

namespace tessik::net {

class UdpConn final : public Conn {
 public:
  explicit UdpConn(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> out) override;
  boost::asio::awaitable<IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  void Close() override;
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override;
  bool IsDatagram() const override { return true; }

 private:
  boost::asio::ip::udp::socket socket_;
};

}  // namespace tessik::net
