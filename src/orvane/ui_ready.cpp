// uiReady: the first accepted bridge request of a run proves that the page works. A version
// started by the update installer confirms itself here with the marker file the installer waits for.
#include <cctype>
#include <mutex>
#include <string>

#include "orvane/app_log.h"
#include "orvane/run_values.h"
#include "orvane/seams.h"
#include "orvane/state.h"
#include "orvane/version.h"

namespace orvane {
namespace {

// The nonce comes from the command line and becomes part of a file name: only a plain name
// (the installer makes hex digits) may do so, never a path.
bool plainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

void uiReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (plainName(updMarker) && !dataDir.empty()) {
      writeFileAtomic(dataDir + "/update-ok-" + updMarker, kVersion);
      logLine("обновление: версия %s запущена и подтвердила работу", kVersion);
    }
    // The update state and the resume after an update join here with the updater.
  });
}

}  // namespace orvane
