// The run modes of the executable, picked by the exact number of arguments and the first one.
#pragma once

#include <string>
#include <vector>

namespace orvane {

enum class RunMode { kInteractive, kAwgTest, kSelfTest, kSelfTestChild, kUpdateProbe, kUpdateApply, kGuard };

struct ModeChoice {
  RunMode mode = RunMode::kInteractive;
  std::vector<std::string> values;  // the arguments after the mode's own
  std::string updMarker;            // the nonce of --updated
};

// The single-instance lock of the interactive application; the self-test refuses to run while
// it is held and holds it itself, so neither undoes the other's proxy settings.
inline constexpr char kInstanceLockName[] = "ORVANE-Linux-App";

// args are the arguments after the program name.
ModeChoice chooseMode(const std::vector<std::string>& args);

// Runs the program in the chosen mode; returns the process exit code.
int runMode(const ModeChoice& choice, const std::string& argv0);

// The auxiliary modes (each defined by its own module).
int runAwgTest(const std::string& uuid, const std::string& outPath);
int runSelfTest();
int runSelfTestChild(const std::string& mode);
int runUpdateApply(const std::vector<std::string>& values);  // target pid nonce sha from to oldExe
int runGuard(const std::string& pid);

// Writes the version text (no line end) to path, owner-only; errors are ignored.
int runUpdateProbe(const std::string& path);

// The interactive application (start sequence, window or headless, closing).
int runInteractive();

}  // namespace orvane
