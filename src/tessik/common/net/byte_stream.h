// Plain byte streams: what connections, buffered readers and buffered writers offer to code that
// reads or writes bytes rather than buffer lists (headers, length fields).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessik/common/errors/error.h"

namespace tessik::net {

struct IoResult {
  std::size_t n = 0;
  Error err;  // Eof at end of stream; n may be > 0 together with an error
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // One read of at most out.size() bytes.
  virtual boost::asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> out) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte of every piece (a gathered write where the transport has one).
  virtual boost::asio::awaitable<IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) = 0;
};

// Fills out completely: Eof when the stream ended before the first byte, UnexpectedEof when it
// ended part-way; any other failure is returned as is.
boost::asio::awaitable<Error> ReadFull(ByteReader& r, std::span<std::uint8_t> out);
// One piece.
boost::asio::awaitable<IoResult> WriteAllBytes(ByteWriter& w, std::span<const std::uint8_t> bytes);

}  // namespace tessik::net
