// Commands whose modules are not built yet. Each answers null (the page's shim falls back to
// its defaults) until its module adds the real command to the table, which replaces the entry
// here; remove a name from this list when its module lands.
#include "orvane/bridge/bridge.h"

namespace orvane {

void addPendingCommands(CommandTable& t) {
  for (const char* name : {"vpnStart", "vpnStop", "vpnReapply", "vpnState"}) {
    t.add(name, [](const BridgeArgs&) -> nlohmann::json { return nullptr; });
  }
}

}  // namespace orvane
