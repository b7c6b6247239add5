// Placeholders for the system proxy module and its guard until they land.
#include "orvane/run_modes.h"
#include "orvane/seams.h"

namespace orvane {
int runGuard(const std::string&) { return 0; }
void startGuard() {}
void proxyCleanupAtStart() {}
}  // namespace orvane
