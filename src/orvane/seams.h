// Operations of the interactive run and of the bridge that belong to modules built separately
// (connection control, updater). Each is defined in that module; until
// it lands, a placeholder in seams/ keeps the program whole (delete the placeholder file when
// the real definition arrives).
#pragma once

#include <string>

namespace orvane {

// Start sequence of the interactive application.
void afterStartUpdate();    // read the update result file, schedule the clean-up (updater)

// Disconnect, run to completion on the calling thread, when the window closes (connection).
void vpnStopBlocking();

// The connection notice that the page shows beside "on" (connection); the system proxy module
// sets it when the user's own settings named another proxy or VPN.
void setConnectionNotice(const std::string& text);

// The traffic text of the running core: "received,sent,unixMillis", empty when not running.
std::string trafficText();

// Called on every accepted bridge request; acts once per process (updater).
void uiReady();

}  // namespace orvane
