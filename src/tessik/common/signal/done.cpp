// Done signal.
#include "tessik/common/signal/done.h"

#include <boost/asio/use_awaitable.hpp>

namespace tessik::signal {

void Done::Close() {
  std::vector<std::function<void()>> callbacks;
  WaitList::Wakeups wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The callbacks are moved out so they run without mu_ held; one that calls IsDone or OnClose
    // would otherwise deadlock.
    callbacks.swap(callbacks_);
    wake = waiters_.TakeAll();
  }
  wake.Wake();
  for (auto& fn : callbacks) fn();
}

bool Done::IsDone() const {
  std::lock_guard lock(mu_);
  return closed_;
}

boost::asio::awaitable<void> Done::Wait() {
  std::function<bool()> ready = [this] { return closed_; };
  while (!IsDone()) {
    auto ec = co_await waiters_.Wait(mu_, ready);
    if (ec) co_return;  // cancelled: the caller decides what that means
  }
}

void Done::OnClose(std::function<void()> fn) {
  {
    // The check and the push share one lock with Close, so fn runs either there or below, never
    // both and never neither.
    std::lock_guard lock(mu_);
    if (!closed_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace tessik::signal
