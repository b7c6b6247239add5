// The orvane executable as a child process of a test.
#include "support/app_process.h"
#include "support/child_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/https_fetch.h"

extern char** environ;

namespace orvane::testing {

// Each failed step returns early and leaves address_ or token_ empty, so the caller must check
// ok() before using the object. The destructor copes with a half-finished start.
AppProcess::AppProcess(std::vector<std::string> extraEnv) {
  char tmpl[] = "/tmp/orvane-run-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  home_ = tmpl;
  std::filesystem::create_directories(home_ + "/config");
  std::filesystem::create_directories(home_ + "/run");
  // The XDG rules want the runtime folder open to its owner alone.
  std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string item = *e;
    // Without these two variables the child is not pointed at the desktop of whoever runs the
    // tests.
    if (item.rfind("DISPLAY=", 0) == 0 || item.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(item);
  }
  env.push_back("XDG_CONFIG_HOME=" + home_ + "/config");
  env.push_back("XDG_RUNTIME_DIR=" + home_ + "/run");
  env.push_back("ORVANE_HEADLESS=1");
  // Desktop proxy settings, should the program mirror into them, stay in the private home.
  env.push_back("GSETTINGS_BACKEND=keyfile");
  for (auto& e : extraEnv) env.push_back(e);
  // These pointers refer to the strings inside env, so env must not change between here and the
  // spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string out = home_ + "/stdout";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (home_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string exe = ORVANE_BINARY_DIR "/src/orvane/orvane";
  std::vector<char*> argv = {exe.data(), nullptr};
  // posix_spawn returns the error itself, and after a failure pid_ has no defined value, so it is
  // set back to -1.
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ <= 0) return;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadWholeFile(out);
    size_t nl = text.find('\n');
    // Text without a newline may be a half-written address, so it is read again until the first
    // line is complete.
    if (nl != std::string::npos) {
      address_ = text.substr(0, nl);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (address_.empty()) return;
  if (address_.back() == '/') address_.pop_back();
  Fetched page = fetch("GET", address_ + "/", "", FetchOptions{});
  size_t at = page.body.find("window.__OV_TOKEN=\"");
  // The marker is 19 characters long, and the token is the 32 that follow it.
  if (at != std::string::npos) token_ = page.body.substr(at + 19, 32);
}

std::string AppProcess::logText() const { return ReadWholeFile(dataDir() + "/orvane.log"); }

nlohmann::json AppProcess::bridge(const std::string& command, const nlohmann::json& args) {
  FetchOptions o;
  o.headers = {"X-OV-Token: " + token_};
  o.timeoutMs = 60000;
  Fetched f = fetch("POST", address_ + "/bridge/" + command, args.dump(), o);
  // Parsing without exceptions turns a broken answer into a value that is no object, which ends as
  // null below.
  nlohmann::json env = nlohmann::json::parse(f.body, nullptr, false);
  return env.is_object() && env.contains("r") ? env["r"] : nlohmann::json();
}

int AppProcess::terminate() {
  if (pid_ <= 0) return -1;
  int status = StopChild(pid_, std::chrono::milliseconds(10000));
  // Forgetting the id makes a second call, such as the destructor's, return -1 and not signal a
  // process that has since received the same id.
  pid_ = -1;
  return status;
}

int AppProcess::kill() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  int status = -1;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

AppProcess::~AppProcess() {
  // The program must be gone before its home is removed, or it could still write there. The error
  // code keeps the removal from throwing out of a destructor.
  terminate();
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

}  // namespace orvane::testing
