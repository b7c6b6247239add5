// The guard process: one per interactive run (and per self-test child), watching the process
// that started it and repairing the proxy settings if that process ends without doing so.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "orvane/app_log.h"
#include "orvane/run_modes.h"
#include "orvane/sysproxy/system_proxy.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane {
namespace {

// How a self-test child tells its guard what it is. The command line stays "--guard pid"; the
// application's own guard never inherits the mark, so one left in the user's environment cannot
// weaken it.
constexpr char kWatchesVar[] = "ORVANE_GUARD_WATCHES";
constexpr char kSelfTestChildMark[] = "selftest-child";

bool watchesSelfTestChild() {
  const char* v = std::getenv(kWatchesVar);
  return v && std::strcmp(v, kSelfTestChildMark) == 0;
}

}  // namespace

void startGuard(Watched watched) {
  std::string exe = platform::exePath();
  if (exe.empty()) return;
  platform::SpawnOptions o;
  o.argv = {exe, "--guard", std::to_string(::getpid())};
  if (watched == Watched::kSelfTestChild)
    o.extraEnv = {std::string(kWatchesVar) + "=" + kSelfTestChildMark};
  else
    o.removeEnv = {kWatchesVar};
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
  bool held, killSwitch;
  {
    std::lock_guard lk(stMu);
    held = st.Proxy.has_value();
    auto ks = st.Bools.find("killSwitch");
    killSwitch = ks != st.Bools.end() && ks->second;
  }
  if (!held && readProxy().Server != ourProxy()) return 0;
  // The user asked for no traffic outside the tunnel. Putting the direct settings back now would
  // send every program out directly the moment the application dies; our dead local port keeps
  // refusing instead. The backup stays in the state, and the next start puts it back.
  if (killSwitch && !watchesSelfTestChild()) {
    logLine(kGuardKeptBlockLine);
    return 0;
  }
  if (restoreProxy()) logLine("guard: прокси восстановлен после завершения приложения");
  return 0;
}

int runGuard(const std::string& pid) { return guardMain(pid); }

}  // namespace orvane
