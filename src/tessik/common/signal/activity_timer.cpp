// ActivityTimer. Each SetTimeout starts a new check task; a check from a replaced task (one
// already in flight when it was closed) is ignored through the generation number.
#include "tessik/common/signal/activity_timer.h"

#include "tessik/common/errors/panic.h"
#include "tessik/common/task/periodic.h"

namespace tessik::signal {

ActivityTimer::ActivityTimer(std::shared_ptr<Scheduler> scheduler, std::function<void()> onTimeout)
    : scheduler_(std::move(scheduler)), onTimeout_(std::move(onTimeout)) {}

ActivityTimer::~ActivityTimer() {
  if (checkTask_) checkTask_->Close();
}

Error ActivityTimer::check(std::uint64_t generation) {
  if (generation != generation_.load()) return {};
  if (!updated_.exchange(false)) finish();
  return {};
}

void ActivityTimer::finish() {
  if (finished_.exchange(true)) return;
  consumed_.store(true);
  std::lock_guard lock(mu_);
  if (checkTask_) checkTask_->Close();
  checkTask_.reset();
  if (onTimeout_) onTimeout_();
}

void ActivityTimer::SetTimeout(Duration d) {
  if (consumed_.load()) return;
  if (d <= Duration::zero()) {
    finish();
    return;
  }
  std::lock_guard lock(mu_);
  if (consumed_.load()) return;
  std::uint64_t gen = ++generation_;
  std::weak_ptr<ActivityTimer> weak = weak_from_this();
  auto task = std::make_shared<task::Periodic>(scheduler_, d, [weak, gen]() -> Error {
    if (auto self = weak.lock()) return self->check(gen);
    return {};
  });
  if (checkTask_) checkTask_->Close();
  checkTask_ = task;
  Update();
  // The first check runs now and consumes the signal just put, so it cannot finish here.
  if (Error e = task->Start()) errors::Panic("activity timer check failed to start: " + e.String());
}

std::shared_ptr<ActivityTimer> CancelAfterInactivity(std::shared_ptr<Scheduler> scheduler,
                                                     std::function<void()> onTimeout, Duration d) {
  auto t = std::make_shared<ActivityTimer>(std::move(scheduler), std::move(onTimeout));
  t->SetTimeout(d);
  return t;
}

}  // namespace tessik::signal
