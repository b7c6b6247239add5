// The bridge's connection commands. Connect, disconnect and reapply run as tasks of their own,
// in the order they arrived (each takes its turn here); the page learns how they went by polling
// vpnState.
#include <thread>

#include "orvane/bridge/bridge.h"
#include "orvane/connection/connection.h"

namespace orvane {

void addConnectionCommands(CommandTable& t) {
  t.add("vpnStart", [](const BridgeArgs& a) -> nlohmann::json {
    std::thread([link = a.text(0), turn = ConnectionTurn::take()]() mutable { vpnStart(link, {}, std::move(turn)); }).detach();
    return nullptr;
  });
  t.add("vpnStop", [](const BridgeArgs&) -> nlohmann::json {
    std::thread([turn = ConnectionTurn::take()]() mutable { vpnStop(std::move(turn)); }).detach();
    return nullptr;
  });
  t.add("vpnReapply", [](const BridgeArgs&) -> nlohmann::json {
    std::thread([turn = ConnectionTurn::take()]() mutable { vpnReapply(std::move(turn)); }).detach();
    return nullptr;
  });
  t.add("vpnState", [](const BridgeArgs&) -> nlohmann::json {
    VpnStatus s = vpnStatus();
    return {{"state", s.state}, {"error", s.error}, {"since", s.since},
            {"detail", s.detail}, {"exitIp", s.exitIP}, {"notice", s.notice}};
  });
}

}  // namespace orvane
