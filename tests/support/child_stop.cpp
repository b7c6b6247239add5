// SIGTERM, a grace period, then SIGKILL.
#include "support/child_stop.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace orvane::testing {

int StopChild(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  int status = -1;
  const auto step = std::chrono::milliseconds(10);
  // The time is counted in sleeps, not by a clock: a grace of 10000 ms gives 1000 tries.
  for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += step) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(step);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The status just reaped is dropped, so -1 tells a forced end from a voluntary one.
  return -1;
}

}  // namespace orvane::testing
