// TcpConn: a Conn over a connected Asio TCP socket (the raw socket is exposed for scatter reads).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "tessik/common/net/conn.h"

namespace tessik::net {

class TcpConn final : public Conn {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> out) override;
  boost::asio::awaitable<IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  void Close() override;
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override;
  boost::asio::ip::tcp::socket* RawSocket() override { return &socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

Destination DestinationFromEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tessik::net
