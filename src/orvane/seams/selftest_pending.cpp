// Placeholder for the self-test mode until its module lands: it exits cleanly.
#include "orvane/run_modes.h"

namespace orvane {
int runSelfTest() { return 0; }
}  // namespace orvane
