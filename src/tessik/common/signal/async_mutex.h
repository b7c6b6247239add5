// AsyncMutex: a lock that coroutines hold across suspension points. A waiting coroutine parks
// instead of blocking its thread, so other connections on the same io_context keep running.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "tessik/common/errors/error.h"
#include "tessik/common/signal/wait_list.h"

namespace tessik::signal {

class AsyncMutex {
 public:
  // Canceled when the waiting operation is cancelled; the lock is then not held.
  boost::asio::awaitable<Error> Lock();
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  WaitList waiters_;
};

// Unlocks on scope exit when it holds the lock.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (held_) m_->Unlock();
  }
  boost::asio::awaitable<Error> Lock();

 private:
  AsyncMutex* m_;
  bool held_ = false;
};

}  // namespace tessik::signal
