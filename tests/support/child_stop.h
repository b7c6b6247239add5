// Ends a child the way a user or the system would: SIGTERM, a grace period, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace orvane::testing {

// Sends SIGTERM and reaps the child; returns its wait status, or -1 when it had to be killed
// after `grace`.
int StopChild(pid_t pid, std::chrono::milliseconds grace);

}  // namespace orvane::testing
