// WaitList: coroutines parked on a condition that an outside mutex guards. Wakers may run on
// any thread; each waiter resumes on its own executor. Waits can be cancelled and time-boxed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessik::signal {

class WaitList {
 public:
  struct Entry;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Parks the calling coroutine unless ready(), evaluated with mu held, is already true.
  // Completes with no error when ready or woken, operation_aborted when the awaiting operation
  // is cancelled, timed_out when the timeout passes first. The list and mu must outlive the wait.
  boost::asio::awaitable<boost::system::error_code> Wait(
      std::mutex& mu, const std::function<bool()>& ready,
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // With mu held: detaches every parked waiter. Call Wake() on the result after unlocking.
  class Wakeups {
   public:
    Wakeups() = default;
    Wakeups(Wakeups&&) = default;
    Wakeups& operator=(Wakeups&& o) {
      Wake();
      entries_ = std::move(o.entries_);
      return *this;
    }
    ~Wakeups() { Wake(); }
    void Wake();

   private:
    friend class WaitList;
    std::vector<std::shared_ptr<Entry>> entries_;
  };
  Wakeups TakeAll();
  bool Empty() const { return entries_.empty(); }

 private:
  friend struct Entry;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tessik::signal
