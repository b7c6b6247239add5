// Runs the built `tessik` tool as a child process on a JSON configuration written to a temporary
// folder, learns each listener's port from its "listening" lines, and reports what the process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

class TessikProcess {
 public:
  // Writes `configJson` to config.json in a new temporary folder and starts `tessik -c` on it.
  // Waits until the first "listening" line appears or the process ends. With `cpus` > 0 the core
  // may run on only that many of the test's processors, so its pool (one thread per processor it
  // may use) and what the threads hold do not grow with the machine it happens to run on.
  explicit TessikProcess(const std::string& configJson, std::vector<std::string> extraEnv = {}, int cpus = 0);
  ~TessikProcess();
  TessikProcess(const TessikProcess&) = delete;
  TessikProcess& operator=(const TessikProcess&) = delete;

  // Started and listening.
  bool ok() const { return pid_ > 0 && !exit_ && !listening().empty(); }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string configPath() const { return dir_ + "/config.json"; }

  // The "listening <tag> <network>:<addr>:<port>" lines printed so far.
  std::vector<std::string> listening() const;
  // The port of a tag's listener ("tcp" or "udp"), waiting a little for its line; 0 when none.
  uint16_t port(const std::string& tag, const std::string& network = "tcp") const;

  // Standard output (the listening lines and the console core log) and standard error so far.
  std::string out() const;
  std::string err() const;
  // Polls standard output until it contains `part`; false after `limit`.
  bool waitForOutput(const std::string& part, std::chrono::milliseconds limit) const;

  // What the running process holds: open descriptors (/proc/<pid>/fd) and resident memory.
  int openDescriptors() const;
  long rssKiB() const;
  // Polls until the descriptor count is at most `count`; the last count seen.
  int waitForDescriptorsAtMost(int count, std::chrono::milliseconds limit) const;

  // The "stat <name> <value>" lines the tool prints when it is stopped (its traffic counters).
  std::map<std::string, long long> stats() const;

  // Waits for the process to end by itself; its wait status, or nullopt after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a grace period; the wait status (-1 when it had to be killed).
  int stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;  // wait status once reaped
  std::string dir_;
};

}  // namespace orvane::testing
