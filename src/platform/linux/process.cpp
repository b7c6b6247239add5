// Child processes through posix_spawn: an argument vector, no shell, every descriptor above
// the standard three closed in the child, signal dispositions and mask reset to defaults.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra, const std::vector<std::string>& remove) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    for (const auto& x : remove)
      if (x == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void writeAllAndClose(int fd, std::string data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  ::close(fd);
}

}  // namespace

Pid Spawn(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty()) {
    *error = "empty argument vector";
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  int inPipe[2] = {-1, -1};
  if (options.stdinData) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
      *error = std::strerror(errno);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  }
  if (!options.stdoutFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  else if (options.stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
  if (!options.stderrFile.empty())
    posix_spawn_file_actions_addopen(&actions, 2, options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing of ours leaks into the child: not the instance lock, not the UI server's sockets,
  // even where a library opened them without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = mergedEnv(options.extraEnv, options.removeEnv);
  auto cArgv = cArray(argv);
  auto cEnv = cArray(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cArgv[0], &actions, &attr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (rc != 0) {
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    *error = options.argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  if (options.stdinData) {
    // A child that never reads must not block us: feed it from a thread of its own.
    std::thread(writeAllAndClose, inPipe[1], *options.stdinData).detach();
  }
  return pid;
}

std::optional<int> WaitProcess(Pid pid, std::optional<std::chrono::milliseconds> timeout) {
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, timeout ? WNOHANG : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool KillProcess(Pid pid, bool graceful) { return pid > 0 && ::kill(pid, graceful ? SIGTERM : SIGKILL) == 0; }

bool SpawnDetached(const SpawnOptions& options, std::string* error) {
  Pid pid = Spawn(options, error);
  if (pid < 0) return false;
  std::thread([pid] { WaitProcess(pid); }).detach();
  return true;
}

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat, read
// after the command name, which may itself hold spaces and parentheses); 0 when unknown.
unsigned long long startTicks(const std::string& pid) {
  int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string text(buf, size_t(n));
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  // After ") " come the fields from the third (state) on; the start time is the 22nd.
  size_t pos = at + 2;
  for (int field = 3; field < 22; ++field) {
    pos = text.find(' ', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
  }
  return std::strtoull(text.c_str() + pos, nullptr, 10);
}

bool WaitProcessGone(Pid pid, bool startedBeforeUs) {
  if (pid <= 0) return false;
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  if (startedBeforeUs) {
    // Read after the pidfd is open: should the id be reused even now, the newcomer is younger
    // than us too, and the process meant is gone either way.
    unsigned long long theirs = startTicks(std::to_string(pid)), ours = startTicks("self");
    if (theirs != 0 && ours != 0 && theirs > ours) {
      ::close(fd);
      return false;
    }
  }
  // A pidfd becomes readable when its process ends.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return true;
}

GoneWait WaitProcessGoneFor(Pid pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return GoneWait::kNoProcess;
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return GoneWait::kNoProcess;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int ready = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    ready = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return ready > 0 ? GoneWait::kEnded : GoneWait::kRunning;
}

std::optional<int> RunCaptured(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string* out,
                               std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  SpawnOptions o = options;
  o.stdoutFile.clear();
  o.stdoutFd = fds[1];
  Pid pid = Spawn(o, error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // Read until the child closes its end (normally by ending) or the time is up.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      late = r == 0;
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, size_t(n));
  }
  ::close(fds[0]);
  if (late) {
    KillProcess(pid, false);
    WaitProcess(pid);
    *error = options.argv[0] + ": did not finish in time";
    return std::nullopt;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto code = WaitProcess(pid, std::max(left, std::chrono::milliseconds(100)));
  if (!code) {
    KillProcess(pid, false);
    WaitProcess(pid);
    *error = options.argv[0] + ": did not finish in time";
  }
  return code;
}

std::unique_ptr<ProcessHandle> ProcessHandle::Open(Pid pid) {
  if (pid <= 0) return nullptr;
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
}

ProcessHandle::~ProcessHandle() { ::close(fd_); }

bool ProcessHandle::Running() const {
  // A pidfd becomes readable when its process ends.
  pollfd p{fd_, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r == 0;
}

std::string ProcessHandle::Program() const {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
  // Only while the process still runs does its id name it, so the link was its own.
  if (n <= 0 || size_t(n) >= sizeof buf || !Running()) return {};
  return std::string(buf, size_t(n));
}

bool ProcessHandle::Kill() const { return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0; }

bool ProcessHandle::WaitEnded(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = ::poll(&p, 1, int(std::max<long long>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace platform
