// The update state, the manifest check and the bridge commands that show and start it.
#include "orvane/update.h"

#include <chrono>
#include <thread>

#include "orvane/app_log.h"
#include "orvane/bridge/bridge.h"
#include "orvane/http_clients.h"
#include "orvane/settings/settings.h"
#include "orvane/update_install.h"
#include "orvane/version.h"

namespace orvane {

std::mutex updMu;
std::string updPhase = "idle";
std::string updErr;
int64_t updDone = 0, updTotal = 0;
std::optional<upd::Entry> updEntry;
int64_t updAt = 0;
std::optional<UpdateResult> updResult;

namespace {

constexpr int64_t kCheckInterval = 60;  // seconds between unforced checks
constexpr std::chrono::seconds kCheckLimit{30};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The phases in which a check must not start. The others (idle, available, none, error) let one
// through.
bool busy(const std::string& phase) {
  return phase == "checking" || phase == "downloading" || phase == "verifying" || phase == "restarting";
}

}  // namespace

// Takes `updMu` itself, and the mutex is not recursive, so a caller must not already hold it.
void setPhase(const std::string& phase, const std::string& code) {
  std::lock_guard lk(updMu);
  updPhase = phase;
  updErr = code;
}

// Claims the phase under the lock, fetches and verifies without it, then locks again to publish. A
// failure leaves `updAt` and an entry found earlier as they were.
void updCheck(bool force) {
  {
    std::lock_guard lk(updMu);
    // With `updAt` at 1000, a check at 1059 is recent and one at 1060 is not. Before the first
    // success `updAt` is 0, so nothing counts as recent.
    bool recent = unixNow() - updAt < kCheckInterval && updPhase != "error";
    if (busy(updPhase) || (recent && !force)) return;
    // Set under the same lock as the test above, so of two simultaneous callers the second sees a
    // busy phase and returns.
    updPhase = "checking";
    updErr.clear();
  }
  upd::FetchResult fetched = upd::Fetch(kCheckLimit, updClient(), upd::manifestUrl());
  if (fetched.error) {
    setPhase("error", "network");
    return;
  }
  upd::VerifyResult v = upd::Verify(fetched.body, settings().updateKey, upd::downloadBase());
  if (v.error) {
    std::string code = upd::errCode(v.error);
    logLine("обновление: манифест отвергнут (%s)", code);
    setPhase("error", code);
    return;
  }
  std::lock_guard lk(updMu);
  updAt = unixNow();
  // A manifest without a Windows entry ends as "none", like one whose version is not newer.
  if (v.manifest.Windows && upd::Newer(v.manifest.Windows->Version, kVersion)) {
    updEntry = v.manifest.Windows;
    updPhase = "available";
  } else {
    updEntry.reset();
    updPhase = "none";
  }
}

nlohmann::json updState() {
  std::lock_guard lk(updMu);
  nlohmann::json o = {{"phase", updPhase}, {"error", updErr},   {"done", updDone},
                      {"total", updTotal}, {"current", std::string(kVersion)}, {"checkedAt", updAt}};
  // The page gets these three members only while an entry is held.
  if (updEntry) {
    o["version"] = updEntry->Version;
    o["notes"] = updEntry->Notes;
    o["size"] = updEntry->Size;
  }
  if (updResult) {
    nlohmann::json last = {{"ok", updResult->ok}, {"from", updResult->from}, {"to", updResult->to}};
    if (!updResult->error.empty()) last["error"] = updResult->error;
    last["at"] = updResult->at;
    o["last"] = std::move(last);
    updResult.reset();
  }
  return o;
}

void addUpdateCommands(CommandTable& t) {
  t.add("updateCheck", [](const BridgeArgs& a) -> nlohmann::json {
    // Read before the thread starts: the thread gets its own copy of the flag and does not touch
    // `a` after this call returns.
    bool force = a.truth(0);
    std::thread([force] { updCheck(force); }).detach();
    return nullptr;
  });
  t.add("updateState", [](const BridgeArgs&) -> nlohmann::json { return updState(); });
  t.add("updateStart", [](const BridgeArgs&) -> nlohmann::json {
    std::thread([] { updStart(); }).detach();
    return nullptr;
  });
}

}  // namespace orvane
