// The installer's swap: the new program file over the old one, with a backup, the start of the
// new version, the wait for its confirmation and the way back when anything fails. Everything
// outside the files (starting programs, the marker, the log, the report) comes through Env.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::upd {

// The outcome of an update attempt ("update-result.json" and the update state's "last").
struct Result {
  bool OK = false;
  std::string From, To, Error;
  int64_t At = 0;
};
std::string encodeResult(const Result& r);  // compact JSON, "error" omitted when empty
std::optional<Result> decodeResult(const std::string& text);

// A started process.
class Proc {
 public:
  virtual ~Proc() = default;
  virtual bool Exited() = 0;
  virtual void Kill() = 0;  // ends it at once
};

struct Env {
  std::function<std::unique_ptr<Proc>(const std::string& program, const std::vector<std::string>& args,
                                      std::string* error)>
      Launch;
  std::function<bool()> MarkerOK;
  std::chrono::milliseconds Wait{60000};
  std::function<void(const std::string&)> Log;  // a finished line; none: no logging
  std::chrono::milliseconds RetryDelay{0};      // 0: 500 ms
  std::function<void(const Result&)> Report;    // on failure, before the previous version starts
  std::string OldExe;                           // the previous program file when it is not the target
};

// "<folder>/<name without .exe>.old.exe"; when that exists and cannot be removed,
// "<folder>/<name without .exe>.old-<unix seconds>.exe".
std::string BackupPath(const std::string& target);
// Runs action up to n times, waiting `delay` after every failure; the last error, empty on success.
std::string retry(int n, std::chrono::milliseconds delay, const std::function<std::string()>& action);
// Copies source to destination (created rwxr-xr-x, flushed); a failed copy leaves no destination.
std::string copyFile(const std::string& source, const std::string& destination);

// Replaces target with newFile (whose SHA-256 must be wantedSha), starts it with `args` and
// waits for its confirmation; on failure puts the previous program back and starts it.
Result Apply(const std::string& target, const std::string& newFile, const std::string& wantedSha,
             const std::vector<std::string>& args, const Env& env);

}  // namespace orvane::upd
