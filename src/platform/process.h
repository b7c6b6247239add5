// Child processes: started from an argument vector (never through a shell), with nothing of
// ours inherited but the three standard streams.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

struct SpawnOptions {
  std::vector<std::string> argv;          // argv[0] is the program; looked up in PATH if it has no '/'
  std::optional<std::string> stdinData;   // written to the child's standard input, then closed
  std::string workDir;                    // empty: the current folder
  std::vector<std::string> extraEnv;      // "NAME=value" added to (or replacing in) our environment
  std::vector<std::string> removeEnv;     // names left out of the child's environment
  std::string stdoutFile;                 // when set, standard output goes to this file (created, owner-only)
  std::string stderrFile;                 // the same for standard error
  int stdoutFd = -1;                      // when set (and no stdoutFile), the child's standard output
  bool newSession = false;                // the child leads a session of its own, away from our terminal
};

using Pid = pid_t;

// Starts the child. On failure returns -1 and sets *error.
Pid Spawn(const SpawnOptions& options, std::string* error);

// Waits for the child; returns its exit code (128 + signal number when killed), or -1 on
// error, or nullopt when timeout passed first.
std::optional<int> WaitProcess(Pid pid, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Asks the child to end (graceful = SIGTERM) or ends it at once (SIGKILL).
bool KillProcess(Pid pid, bool graceful);

// Starts the child and reaps it in the background; the caller does not wait.
bool SpawnDetached(const SpawnOptions& options, std::string* error);

// Waits until the process with this id has ended, whoever started it. The process is taken
// hold of at once (a pidfd), so a later reuse of its id cannot fool the wait. False at once when
// there is no such process or it cannot be watched. With startedBeforeUs, a process that
// started after the caller counts as gone: an id handed to the caller when it started cannot
// name it, so the process it named has ended and the id was reused before the wait began.
bool WaitProcessGone(Pid pid, bool startedBeforeUs = false);

// The same with a limit: kNoProcess when it cannot be watched (there is no such process),
// kEnded when it ended within the limit, kRunning when it still runs after it.
enum class GoneWait { kNoProcess, kEnded, kRunning };
GoneWait WaitProcessGoneFor(Pid pid, std::chrono::milliseconds limit);

// Runs the child to its end and collects its standard output (options.stdoutFile is ignored).
// Returns the exit code as WaitProcess does; nullopt with *error when it could not be started
// or did not end within timeout (it is then killed).
std::optional<int> RunCaptured(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string* out,
                               std::string* error);

// A hold on one process that stays tied to it whatever later becomes of its id (a pidfd), so a
// signal sent through it can never reach a newcomer that reused the id.
class ProcessHandle {
 public:
  // Null when there is no such process (or it cannot be held).
  static std::unique_ptr<ProcessHandle> Open(Pid pid);
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  Pid pid() const { return pid_; }
  // Not yet ended (an ended child that nobody has collected counts as ended).
  bool Running() const;
  // The program file it runs, symbolic links resolved; a file deleted or replaced since it
  // started shows with " (deleted)" after its path. Empty once it has ended.
  std::string Program() const;
  // Ends it at once (SIGKILL); false when it had ended already.
  bool Kill() const;
  // Waits up to limit for it to end; whether it has.
  bool WaitEnded(std::chrono::milliseconds limit) const;

 private:
  ProcessHandle(Pid pid, int fd) : pid_(pid), fd_(fd) {}
  Pid pid_;
  int fd_;
};

}  // namespace platform
