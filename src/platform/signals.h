// Termination requests from outside (SIGTERM, SIGINT, SIGHUP), which count as closing the window.
#pragma once

#include <chrono>

namespace platform {

// Blocks the termination signals in the calling thread and every thread it starts later.
// Call first thing in main, before any thread exists.
void BlockTerminationSignals();

// Waits until one of the blocked termination signals arrives; returns its number.
int WaitTerminationSignal();

// The same with a limit: the signal's number, or 0 when none came in time.
int WaitTerminationSignalFor(std::chrono::milliseconds limit);

}  // namespace platform
