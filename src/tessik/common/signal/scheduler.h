// Scheduler: runs a callback after a delay. The Asio one uses a steady_timer on an executor;
// the manual one advances a virtual clock, so tests of minute-long time-outs take no time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessik::signal {

using Duration = std::chrono::steady_clock::duration;

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // After Cancel returns the callback will not start (one already running may finish).
  virtual void Cancel() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) = 0;
};

std::shared_ptr<Scheduler> NewAsioScheduler(boost::asio::any_io_executor ex);

class ManualScheduler final : public Scheduler {
 public:
  std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) override;
  // Moves the clock forward, running every callback that falls due, in time order.
  void Advance(Duration d);
  Duration Now() const;
  std::size_t Pending() const;

 private:
  struct Item;
  mutable std::mutex mu_;
  Duration now_{0};
  std::uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Item>> items_;
};

}  // namespace tessik::signal
