// The bridge's command table: every module adds its commands here, in one line each.
#include "orvane/api/api_call.h"
#include "orvane/bridge/bridge.h"
#include "orvane/update.h"

namespace orvane {

const CommandTable& bridgeCommands() {
  static const CommandTable table = [] {
    CommandTable t;
    addPendingCommands(t);  // first, so a module's real command replaces its placeholder
    addStateCommands(t);
    addSystemCommands(t);
    addPageCommands(t);
    addApiCommands(t);
    addUpdateCommands(t);
    addConnectionCommands(t);
    return t;
  }();
  return table;
}

}  // namespace orvane
