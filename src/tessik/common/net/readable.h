// A connection that can wait for something to read without a buffer in hand, so a reader that
// takes a buffer per read need not hold one through a long wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "tessik/common/net/byte_stream.h"

namespace tessik::net {

class ReadableWaiter {
 public:
  virtual ~ReadableWaiter() = default;
  // Returns once a read would not wait (data, the end of the stream or an error is there).
  virtual boost::asio::awaitable<void> WaitReadable() = 0;
};

// A connection that reads into several buffers at once (a TLS stream decrypting a whole record
// into them), so a reader with small buffers need not take one read per buffer.
class ScatterReader {
 public:
  virtual ~ScatterReader() = default;
  // One read into `outs`, one after another; like ReadSome otherwise.
  virtual boost::asio::awaitable<IoResult> ReadSomeV(std::span<const std::span<std::uint8_t>> outs) = 0;
  // True when one read may fill more than a TLS record's worth of buffers (see AllowReadAhead).
  virtual bool ReadsAhead() = 0;
};

}  // namespace tessik::net
