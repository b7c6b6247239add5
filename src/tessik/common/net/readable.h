// A connection that can wait for something to read without a buffer in hand, so a reader that
// takes a buffer per read need not hold one through a long wait.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tessik::net {

class ReadableWaiter {
 public:
  virtual ~ReadableWaiter() = default;
  // Returns once a read would not wait (data, the end of the stream or an error is there).
  virtual boost::asio::awaitable<void> WaitReadable() = 0;
};

}  // namespace tessik::net
