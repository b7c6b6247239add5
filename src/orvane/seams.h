// Hooks of the updater that the interactive run and the bridge call, declared here so those
// callers need not see the updater's headers; both are defined in update_install.cpp.
#pragma once

#include <string>

namespace orvane {

// Start sequence of the interactive application.
void afterStartUpdate();    // read the update result file, schedule the clean-up (updater)

// Called on every accepted bridge request; acts once per process (updater).
void uiReady();

}  // namespace orvane
