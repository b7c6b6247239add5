// The devstack child process of a test.
#include "support/devstack_process.h"
#include "support/child_stop.h"
#include "support/https_fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::testing {

DevstackProcess::DevstackProcess(std::string stateDir) : stateDir_(std::move(stateDir)) {
  if (stateDir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devstack-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    stateDir_ = tmpl;
    ownDir_ = true;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = ORVANE_DEVSTACK_EXE;
  std::vector<char*> argv = {exe.data(), const_cast<char*>("--state"), stateDir_.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  outFd_ = out[0];
  if (pid_ <= 0) return;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(outFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  size_t nl = buf.find('\n');
  if (nl != std::string::npos) line_ = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
  if (line_.is_discarded()) line_ = nullptr;
}

int DevstackProcess::port() const {
  std::string listen = line_.value("listen", std::string());
  return std::atoi(listen.substr(listen.rfind(':') + 1).c_str());
}

int DevstackProcess::awgPort() const {
  const auto awg = line_.find("awg");
  return awg != line_.end() && awg->is_object() ? awg->value("port", 0) : 0;
}

std::string LinkUser(const std::string& link) {
  const std::string scheme = "vless://";
  const std::size_t at = link.find('@');
  if (link.rfind(scheme, 0) != 0 || at == std::string::npos) return "";
  return link.substr(scheme.size(), at - scheme.size());
}

std::string DevstackProcess::newDeviceLink(const std::string& country, std::string email) const {
  static std::atomic<int> serial{0};
  if (email.empty()) email = "device-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "@orvane.test";
  FetchOptions o = trusting(caFile(), resolve());
  fetch("POST", origin() + "/__devstack/users",
        nlohmann::json{{"email", email}, {"password", "long-enough-1"}, {"deviceLimit", 1}}.dump(), o);
  Fetched login = fetch("POST", origin() + "/api/user/login",
                        nlohmann::json{{"email", email}, {"password", "long-enough-1"}}.dump(), o);
  const std::string cookie = login.header("Set-Cookie");
  o.cookie = cookie.substr(0, cookie.find(';'));
  Fetched device = fetch("POST", origin() + "/api/user/devices", R"({"name":"test","platform":"windows"})", o);
  const auto id = nlohmann::json::parse(device.body, nullptr, false);
  if (!id.is_object() || !id.contains("device")) return "";
  Fetched config =
      fetch("GET", origin() + "/api/user/devices/" + id["device"].value("id", "") + "/config/country/" + country, "", o);
  const auto link = nlohmann::json::parse(config.body, nullptr, false);
  return link.is_object() ? link.value("link", "") : "";
}

int DevstackProcess::terminate() {
  if (pid_ <= 0) return -1;
  int status = StopChild(pid_, std::chrono::milliseconds(5000));
  pid_ = -1;
  return status;
}

DevstackProcess::~DevstackProcess() {
  terminate();
  if (outFd_ >= 0) ::close(outFd_);
  if (ownDir_) {
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }
}

}  // namespace orvane::testing
