// Done: a signal that closes once and stays closed; coroutines on any executor can wait on it
// and callbacks can be attached (used for a connection's cancellation).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessik/common/signal/wait_list.h"

namespace tessik::signal {

class Done {
 public:
  // Idempotent; runs the attached callbacks once, outside the lock.
  void Close();
  bool IsDone() const;
  boost::asio::awaitable<void> Wait();
  // Runs fn at Close, or at once when already closed.
  void OnClose(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  WaitList waiters_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace tessik::signal
