// Conn: a byte-stream connection as the core's readers and writers see it. Transports (TCP,
// TLS, counting wrappers) implement it; RawSocket exposes the TCP socket when there is one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "tessik/common/errors/error.h"
#include "tessik/common/net/destination.h"

namespace tessik::net {

struct IoResult {
  std::size_t n = 0;
  Error err;  // Eof at end of stream; n may be > 0 together with an error
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One read of at most out.size() bytes.
  virtual boost::asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> out) = 0;
  // Writes every byte of every piece (a gathered write where the transport has one).
  virtual boost::asio::awaitable<IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) = 0;
  virtual void Close() = 0;
  virtual Destination LocalAddr() const = 0;
  virtual Destination RemoteAddr() const = 0;
  // The plain TCP socket under this connection, for scatter reads; none for TLS and others.
  virtual boost::asio::ip::tcp::socket* RawSocket() { return nullptr; }
};

}  // namespace tessik::net
