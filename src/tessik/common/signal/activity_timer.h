// ActivityTimer: runs its time-out action once after a period without Update calls. An idle
// connection ends between d and 2·d after its last Update; SetTimeout changes d mid-connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "tessik/common/buf/copy.h"
#include "tessik/common/signal/scheduler.h"

namespace tessik::task {
class Periodic;
}

namespace tessik::signal {

class ActivityTimer : public buf::ActivityUpdater, public std::enable_shared_from_this<ActivityTimer> {
 public:
  ActivityTimer(std::shared_ptr<Scheduler> scheduler, std::function<void()> onTimeout);
  ~ActivityTimer() override;

  // Never blocks.
  void Update() override { updated_.store(true, std::memory_order_relaxed); }
  // d = 0 runs the action at once; a consumed timer ignores the call.
  void SetTimeout(Duration d);
  bool Consumed() const { return consumed_.load(); }

 private:
  Error check(std::uint64_t generation);
  void finish();

  std::shared_ptr<Scheduler> scheduler_;
  std::function<void()> onTimeout_;
  std::atomic<bool> updated_{false};
  std::atomic<bool> consumed_{false};
  std::atomic<bool> finished_{false};  // the run-once guard
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mu_;
  std::shared_ptr<task::Periodic> checkTask_;
};

// A timer armed with d whose action is onTimeout.
std::shared_ptr<ActivityTimer> CancelAfterInactivity(std::shared_ptr<Scheduler> scheduler,
                                                     std::function<void()> onTimeout, Duration d);

}  // namespace tessik::signal
