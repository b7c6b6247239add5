// Termination requests from outside (SIGTERM, SIGINT, SIGHUP), which count as closing the window.
#pragma once

namespace platform {

// Blocks the termination signals in the calling thread and every thread it starts later.
// Call first thing in main, before any thread exists.
void BlockTerminationSignals();

// Waits until one of the blocked termination signals arrives; returns its number.
int WaitTerminationSignal();

}  // namespace platform
