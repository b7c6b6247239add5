// Placeholder for the AmneziaWG test mode until its module lands: exits cleanly.
#include "orvane/run_modes.h"

namespace orvane {
int runAwgTest(const std::string&, const std::string&) { return 0; }
}  // namespace orvane
