// Placeholder for the self-test modes until their module lands: they exit cleanly.
#include "orvane/run_modes.h"

namespace orvane {
int runSelfTest() { return 0; }
int runSelfTestChild(const std::string&) { return 0; }
}  // namespace orvane
