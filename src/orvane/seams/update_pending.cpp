// Placeholders for the updater until its module lands: the installer mode exits cleanly and the
// start bookkeeping does nothing. uiReady's once-guard and marker live in ui_ready.cpp.
#include "orvane/run_modes.h"
#include "orvane/seams.h"

namespace orvane {
int runUpdateApply(const std::vector<std::string>&) { return 0; }
void afterStartUpdate() {}
}  // namespace orvane
