// Periodic: runs an action now and then every Interval until closed or until the action fails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "tessik/common/errors/error.h"
#include "tessik/common/signal/scheduler.h"

namespace tessik::task {

class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  Periodic(std::shared_ptr<signal::Scheduler> scheduler, signal::Duration interval, std::function<Error()> execute)
      : scheduler_(std::move(scheduler)), interval_(interval), execute_(std::move(execute)) {}

  // Runs the action at once; its failure is returned and stops the repetition.
  Error Start();
  void Close();
  bool Running() const;

 private:
  Error run();

  std::shared_ptr<signal::Scheduler> scheduler_;
  signal::Duration interval_;
  std::function<Error()> execute_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<signal::TimerHandle> timer_;
};

}  // namespace tessik::task
