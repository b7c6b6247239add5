// The self-test's children: an application that switches our proxy on and then dies at once
// ("crash") or hangs until someone ends it (any other mode), leaving the repair to its guard.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "orvane/run_modes.h"
#include "orvane/state.h"
#include "orvane/sysproxy/system_proxy.h"

namespace orvane {

int runSelfTestChild(const std::string& mode) {
  loadState();
  startGuard(Watched::kSelfTestChild);
  // Give the guard time to take hold of us before there is anything to repair.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  enableProxy();
  if (mode == "crash") std::_Exit(3);
  std::this_thread::sleep_for(std::chrono::seconds(600));
  return 0;
}

}  // namespace orvane
