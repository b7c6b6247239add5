// Commands whose modules are not built yet. Each answers null (the page's shim falls back to
// its defaults) until its module adds the real command to the table, which replaces the entry
// here; remove a name from this list when its module lands. Every module has landed.
#include "orvane/bridge/bridge.h"

namespace orvane {

void addPendingCommands(CommandTable&) {}

}  // namespace orvane
