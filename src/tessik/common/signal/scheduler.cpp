// Schedulers.
#include "tessik/common/signal/scheduler.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tessik::signal {

namespace {

// The pending wait holds the timer itself, so dropping the handle does not stop the callback; only
// Cancel does.
class AsioTimer final : public TimerHandle {
 public:
  AsioTimer(boost::asio::any_io_executor ex, Duration d) : ex_(ex), timer_(std::make_shared<boost::asio::steady_timer>(ex, d)) {}
  void Cancel() override {
    // The flag is set before the post because the timer may expire before the posted cancel runs,
    // and its handler would then see no error.
    cancelled_->store(true);
    // The timer belongs to its executor's thread; cancel it there to free it early.
    boost::asio::post(ex_, [t = timer_] { t->cancel(); });
  }
  void Start(std::function<void()> fn) {
    timer_->async_wait([t = timer_, c = cancelled_, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec && !c->load()) fn();
    });
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

class AsioScheduler final : public Scheduler {
 public:
  explicit AsioScheduler(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<AsioTimer>(ex_, d);
    t->Start(std::move(fn));
    return t;
  }

 private:
  boost::asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Scheduler> NewAsioScheduler(boost::asio::any_io_executor ex) {
  return std::make_shared<AsioScheduler>(std::move(ex));
}

struct ManualScheduler::Item final : TimerHandle {
  Duration due{};
  std::uint64_t seq = 0;
  std::function<void()> fn;
  std::atomic<bool> cancelled{false};
  void Cancel() override { cancelled = true; }
};

// The due time counts from the virtual clock, and seq keeps the order in which timers were added.
std::shared_ptr<TimerHandle> ManualScheduler::After(Duration d, std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  std::lock_guard lock(mu_);
  item->due = now_ + d;
  item->seq = seq_++;
  item->fn = std::move(fn);
  items_.push_back(item);
  return item;
}

void ManualScheduler::Advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Each callback runs without the lock, so it may call After or Cancel. Timers it adds also run
  // in this call if they fall due by target: from 0, Advance(10) with a timer at 4 that re-arms
  // itself for 4 runs it at 4 and 8, then leaves the clock at 10.
  for (;;) {
    std::shared_ptr<Item> next;
    {
      std::lock_guard lock(mu_);
      std::erase_if(items_, [](const auto& i) { return i->cancelled.load(); });
      auto it = std::min_element(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
        // Timers due at the same moment run in the order they were added.
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
      });
      if (it == items_.end() || (*it)->due > target) {
        now_ = target;
        return;
      }
      next = *it;
      items_.erase(it);
      // The clock stands at the due time while the callback runs, so a delay it asks for counts
      // from there and not from target.
      now_ = next->due;
    }
    // Checked again because another thread may cancel the timer after the lock is released.
    if (!next->cancelled) next->fn();
  }
}

Duration ManualScheduler::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::size_t ManualScheduler::Pending() const {
  std::lock_guard lock(mu_);
  // Cancelled items stay in the list until the next Advance, so they are left out of the count
  // here.
  return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [](const auto& i) { return !i->cancelled; }));
}

}  // namespace tessik::signal
