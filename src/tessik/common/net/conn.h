// Conn: a byte-stream connection as the core's readers and writers see it. Transports (TCP,
// TLS, counting wrappers) implement it; RawSocket exposes the TCP socket when there is one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "tessik/common/errors/error.h"
#include "tessik/common/net/byte_stream.h"
#include "tessik/common/net/destination.h"

namespace tessik::net {

class Conn : public ByteReader, public ByteWriter {
 public:
  ~Conn() override = default;
  // One read of at most out.size() bytes (for a datagram socket: one datagram).
  boost::asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> out) override = 0;
  // Writes every byte of every piece (a gathered write where the transport has one; for a
  // datagram socket the pieces form one datagram).
  boost::asio::awaitable<IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override = 0;
  virtual void Close() = 0;
  virtual Destination LocalAddr() const = 0;
  virtual Destination RemoteAddr() const = 0;
  // The plain TCP socket under this connection, for scatter reads; none for TLS and others.
  virtual boost::asio::ip::tcp::socket* RawSocket() { return nullptr; }
  // True for a datagram socket: every read and write is one whole datagram.
  virtual bool IsDatagram() const { return false; }
};

}  // namespace tessik::net
