// AsyncMutex.
#include "tessik/common/signal/async_mutex.h"

namespace tessik::signal {

boost::asio::awaitable<Error> AsyncMutex::Lock() {
  // Wait calls this with mu_ held before parking, so an Unlock that slips in after the check below
  // is not missed.
  std::function<bool()> ready = [this] { return !locked_; };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Error();
      }
    }
    // Waking does not hand over the lock. Unlock wakes all waiters; one takes it and the rest park
    // again.
    auto ec = co_await waiters_.Wait(mu_, ready);
    if (ec) co_return Error::Canceled();
  }
}

void AsyncMutex::Unlock() {
  WaitList::Wakeups wake;  // declared first: wakes after the lock below is released
  std::lock_guard lock(mu_);
  locked_ = false;
  wake = waiters_.TakeAll();
}

boost::asio::awaitable<Error> AsyncLockGuard::Lock() {
  Error e = co_await m_->Lock();
  held_ = !e;
  co_return e;
}

}  // namespace tessik::signal
