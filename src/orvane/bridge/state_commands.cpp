// Bridge commands over the state record: the page's settings, flags and the session.
#include "orvane/bridge/bridge.h"
#include "orvane/connection/connection.h"
#include "orvane/state.h"

namespace orvane {

void addStateCommands(CommandTable& t) {
  t.add("get", [](const BridgeArgs& a) -> nlohmann::json {
    std::string key = a.text(0);
    // The traffic counters come from the running core, not from the state, and need no stMu.
    if (key == "traffic") return trafficNow();
    std::lock_guard lk(stMu);
    auto it = st.UI.find(key);
    return it != st.UI.end() ? it->second : a.text(1);
  });
  t.add("set", [](const BridgeArgs& a) -> nlohmann::json {
    std::lock_guard lk(stMu);
    st.UI[a.text(0)] = a.text(1);
    saveState();
    return nullptr;
  });
  t.add("getBool", [](const BridgeArgs& a) -> nlohmann::json {
    std::lock_guard lk(stMu);
    auto it = st.Bools.find(a.text(0));
    return it != st.Bools.end() ? it->second : a.truth(1);
  });
  t.add("setBool", [](const BridgeArgs& a) -> nlohmann::json {
    std::lock_guard lk(stMu);
    st.Bools[a.text(0)] = a.truth(1);
    saveState();
    return nullptr;
  });
  t.add("hasSession", [](const BridgeArgs&) -> nlohmann::json {
    std::lock_guard lk(stMu);
    return !st.Session.empty();
  });
  t.add("clearSession", [](const BridgeArgs&) -> nlohmann::json {
    std::lock_guard lk(stMu);
    st.Session.clear();
    st.UI.erase("deviceId");
    st.Link.clear();
    saveState();
    return nullptr;
  });
}

}  // namespace orvane
