// Periodic task: the action runs outside the mutex; the mutex guards running and the timer.
#include "tessik/common/task/periodic.h"

namespace tessik::task {

Error Periodic::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return {};
    running_ = true;
  }
  return run();
}

Error Periodic::run() {
  Error err = execute_();
  std::lock_guard lock(mu_);
  if (err) {
    running_ = false;
    return err;
  }
  if (!running_) return {};
  std::weak_ptr<Periodic> weak = weak_from_this();
  timer_ = scheduler_->After(interval_, [weak] {
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->mu_);
        if (!self->running_) return;
      }
      (void)self->run();
    }
  });
  return {};
}

void Periodic::Close() {
  std::shared_ptr<signal::TimerHandle> t;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    t = std::move(timer_);
  }
  if (t) t->Cancel();
}

bool Periodic::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tessik::task
