// Operations of the interactive run and the bridge that belong to modules built separately
// (updater). Each is defined in that module; until
// it lands, a placeholder in seams/ keeps the program whole (delete the placeholder file when
// the real definition arrives).
#pragma once

#include <string>

namespace orvane {

// Start sequence of the interactive application.
void afterStartUpdate();    // read the update result file, schedule the clean-up (updater)

// Called on every accepted bridge request; acts once per process (updater).
void uiReady();

}  // namespace orvane
