/*
 * Builds the shared test world at its first use, and follows a connect attempt by asking the
 * program for its state repeatedly.
 */
#include "support/connection_world.h"

namespace orvane::testing {

ConnectionWorld& sharedConnectionWorld() {
  static ConnectionWorld w;
  return w;
}

nlohmann::json settle(AppProcess& app, std::chrono::milliseconds limit) {
  nlohmann::json s;
  within(limit, [&] {
    s = app.bridge("vpnState");
    std::string state = s.value("state", "");
    return state != "connecting" && state != "off";
  });
  return s;
}

}  // namespace orvane::testing
