// The guard process: one per interactive run (and per self-test child), watching the process
// that started it and repairing the proxy settings if that process ends without doing so.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "orvane/app_log.h"
#include "orvane/run_modes.h"
#include "orvane/sysproxy/system_proxy.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane {

void startGuard() {
  std::string exe = platform::exePath();
  if (exe.empty()) return;
  platform::SpawnOptions o;
  o.argv = {exe, "--guard", std::to_string(::getpid())};
  // Its own session: a terminal's Ctrl-C or hang-up meant for the application must not end
  // the guard with it.
  o.newSession = true;
  std::string error;
  platform::SpawnDetached(o, &error);
}

int guardMain(const std::string& pidText) {
  long long pid = 0;
  if (!pidText.empty() && pidText.size() <= 10 && pidText.find_first_not_of("0123456789") == std::string::npos)
    pid = std::stoll(pidText);
  // The application started us, so it is older than we are; a younger process under its id
  // means the application is already gone.
  if (pid > 0 && pid <= INT32_MAX) platform::WaitProcessGone(platform::Pid(pid), /*startedBeforeUs=*/true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Nothing of ours was ever written without a data folder; do not create one.
  if (!loadState(/*createDir=*/false)) return 0;
  bool held;
  {
    std::lock_guard lk(stMu);
    held = st.Proxy.has_value();
  }
  if (held || readProxy().Server == ourProxy()) {
    if (restoreProxy()) logLine("guard: прокси восстановлен после завершения приложения");
  }
  return 0;
}

int runGuard(const std::string& pid) { return guardMain(pid); }

}  // namespace orvane
