// Mode dispatch, tested in a fixed order; anything unrecognised is the interactive application.
#include "orvane/run_modes.h"

#include "orvane/run_values.h"
#include "orvane/version.h"
#include "platform/files.h"

namespace orvane {

ModeChoice chooseMode(const std::vector<std::string>& args) {
  ModeChoice c;
  size_t n = args.size();
  const std::string first = n ? args[0] : "";
  auto rest = [&] { return std::vector<std::string>(args.begin() + 1, args.end()); };
  if (n == 3 && first == "--awgtest") c.mode = RunMode::kAwgTest;
  else if (n == 1 && first == "--selftest") c.mode = RunMode::kSelfTest;
  else if (n == 2 && first == "--selftest-child") c.mode = RunMode::kSelfTestChild;
  else if (n == 2 && first == "--update-probe") c.mode = RunMode::kUpdateProbe;
  else if ((n == 7 || n == 8) && first == "--update-apply") c.mode = RunMode::kUpdateApply;
  else if (n == 2 && first == "--updated") c.updMarker = args[1];
  else if (n == 2 && first == "--guard") c.mode = RunMode::kGuard;
  if (c.mode != RunMode::kInteractive) c.values = rest();
  if (c.mode == RunMode::kUpdateApply && c.values.size() == 6) c.values.push_back("");  // no oldExe
  return c;
}

int runUpdateProbe(const std::string& path) {
  platform::File f = platform::File::Open(path, platform::File::Mode::kCreate, 0600);
  f.WriteAll(kVersion);
  return 0;
}

int runMode(const ModeChoice& c, const std::string& argv0) {
  switch (c.mode) {
    case RunMode::kAwgTest: return runAwgTest(c.values[0], c.values[1]);
    case RunMode::kSelfTest: return runSelfTest();
    case RunMode::kSelfTestChild: return runSelfTestChild(c.values[0]);
    case RunMode::kUpdateProbe: return runUpdateProbe(c.values[0]);
    case RunMode::kUpdateApply: return runUpdateApply(c.values);
    case RunMode::kGuard: return runGuard(c.values[0]);
    case RunMode::kInteractive: break;
  }
  updMarker = c.updMarker;
  return runInteractive();
}

}  // namespace orvane
