// The tessik tool as a child process of a test.
#include "support/tessik_process.h"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_stop.h"
#include "support/files.h"

extern char** environ;

namespace orvane::testing {
namespace {

constexpr auto kStep = std::chrono::milliseconds(20);

// A child inherits the affinity mask of the thread that starts it: narrow the calling thread's
// mask to `cpus` of its processors for the spawn and put it back afterwards. Which ones depends on
// the test's process id, so parallel tests spread over the machine.
class NarrowedAffinity {
 public:
  explicit NarrowedAffinity(int cpus) {
    if (cpus <= 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved_)) usable.push_back(c);
    if (static_cast<int>(usable.size()) <= cpus) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    const std::size_t first = static_cast<std::size_t>(::getpid()) % usable.size();
    for (int i = 0; i < cpus; ++i) CPU_SET(usable[(first + i) % usable.size()], &narrow);
    narrowed_ = sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }
  ~NarrowedAffinity() {
    if (narrowed_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  NarrowedAffinity(const NarrowedAffinity&) = delete;
  NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;

 private:
  cpu_set_t saved_{};
  bool narrowed_ = false;
};

}  // namespace

TessikProcess::TessikProcess(const std::string& configJson, std::vector<std::string> extraEnv, int cpus) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessik-run-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  dir_ = tmpl;
  std::ofstream(configPath(), std::ios::binary) << configJson;

  std::vector<std::string> env;
  // A variable handed in replaces the inherited one of the same name: the child reads the first
  // of two, which would be the inherited one (CI exports ASAN_OPTIONS, for example).
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  for (auto& e : extraEnv) env.push_back(std::move(e));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Files, not pipes: nobody has to drain them while the core logs, and they stay readable
  // after the process ends.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing the test holds (listeners, client sockets) may leak in and skew the descriptor count.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string exe = ORVANE_TESSIK_EXE, flag = "-c", path = configPath();
  std::vector<char*> argv = {exe.data(), flag.data(), path.data(), nullptr};
  {
    NarrowedAffinity narrowed(cpus);
    if (posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ <= 0) return;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && listening().empty()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = status;
      return;
    }
    std::this_thread::sleep_for(kStep);
  }
}

TessikProcess::~TessikProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TessikProcess::out() const {
  return dir_.empty() ? std::string() : ReadWholeFile(dir_ + "/stdout");
}
std::string TessikProcess::err() const {
  return dir_.empty() ? std::string() : ReadWholeFile(dir_ + "/stderr");
}

std::vector<std::string> TessikProcess::listening() const {
  std::vector<std::string> lines;
  // Only whole lines: the file may be read while the tool is still writing to it.
  std::string text = out();
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("listening ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::map<std::string, long long> TessikProcess::stats() const {
  std::map<std::string, long long> values;
  std::istringstream in(out());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("stat ", 0) != 0) continue;
    auto space = line.rfind(' ');
    if (space <= 5) continue;
    values[line.substr(5, space - 5)] = std::atoll(line.c_str() + space + 1);
  }
  return values;
}

uint16_t TessikProcess::port(const std::string& tag, const std::string& network) const {
  const std::string prefix = "listening " + tag + " " + network + ":";
  // The lines of one start are printed together, but a log line may be flushed between them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    for (const auto& line : listening()) {
      if (line.rfind(prefix, 0) != 0) continue;
      return static_cast<uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
    }
    std::this_thread::sleep_for(kStep);
  } while (pid_ > 0 && !exit_ && std::chrono::steady_clock::now() < deadline);
  return 0;
}

bool TessikProcess::waitForOutput(const std::string& part, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (out().find(part) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStep);
  }
}

int TessikProcess::openDescriptors() const {
  if (pid_ <= 0 || exit_) return -1;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long TessikProcess::rssKiB() const {
  if (pid_ <= 0 || exit_) return -1;
  std::istringstream in(ReadWholeFile("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int TessikProcess::waitForDescriptorsAtMost(int count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int n = openDescriptors();
  while (n > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = openDescriptors();
  }
  return n;
}

std::optional<int> TessikProcess::waitExit(std::chrono::milliseconds limit) {
  if (exit_ || pid_ <= 0) return exit_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = status;
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kStep);
  }
}

int TessikProcess::stop() {
  if (pid_ <= 0) return -1;
  if (!exit_) exit_ = StopChild(pid_, std::chrono::milliseconds(10000));
  return *exit_;
}

}  // namespace orvane::testing
