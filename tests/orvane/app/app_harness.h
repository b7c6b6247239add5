// Starts the real orvane executable in a temporary world (its own configuration and runtime
// folders, headless) and talks to its UI server over loopback.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane/http_clients.h"
#include "platform/process.h"

namespace orvane::testing {

inline const std::string kBinary = ORVANE_BINARY_DIR "/src/orvane/orvane";

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

// A temporary folder standing in for the user's home: config/, run/ and scratch files.
class World {
 public:
  World() {
    char tmpl[] = "/tmp/orvane-app-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(root + "/run");
  }
  ~World() { std::filesystem::remove_all(root); }
  std::string dataDir() const { return root + "/config/Orvane"; }
  std::vector<std::string> env() const {
    // The desktop's proxy settings, should the program mirror into them, stay in the world too.
    return {"XDG_CONFIG_HOME=" + root + "/config", "XDG_RUNTIME_DIR=" + root + "/run", "ORVANE_HEADLESS=1",
            "GSETTINGS_BACKEND=keyfile"};
  }
  std::string root;
};

// One run of the executable; stdout and stderr go to files in the world.
class AppRun {
 public:
  AppRun(const World& world, std::vector<std::string> args, std::vector<std::string> extraEnv = {},
      std::vector<std::string> prefix = {}) {
    static int counter = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out = world.root + "/out-" + tag;
    err = world.root + "/err-" + tag;
    platform::SpawnOptions o;
    o.argv = prefix;
    o.argv.push_back(kBinary);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extraEnv = world.env();
    for (auto& e : extraEnv) o.extraEnv.push_back(e);
    o.stdoutFile = out;
    o.stderrFile = err;
    std::string error;
    pid = platform::Spawn(o, &error);
  }
  ~AppRun() {
    if (pid > 0 && !exited) {
      platform::KillProcess(pid, false);
      platform::WaitProcess(pid);
    }
  }

  // The page address printed on standard output ("" when none came in time).
  std::string waitAddress(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    waitFor([&] { return readAll(out).find('\n') != std::string::npos; }, limit);
    std::string text = readAll(out);
    size_t nl = text.find('\n');
    address = nl == std::string::npos ? "" : text.substr(0, nl);
    if (!address.empty()) hostPort = address.substr(7, address.size() - 8);
    return address;
  }

  // Waits for the process to end; its exit code, or nullopt after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto code = platform::WaitProcess(pid, limit);
    if (code) exited = true;
    return code;
  }

  // Closing as a desktop session would: SIGTERM counts as closing the window.
  std::optional<int> terminate() {
    ::kill(pid, SIGTERM);
    return wait();
  }

  std::string pageToken() {
    HttpResponse r = get("/");
    size_t at = r.body.find("window.__OV_TOKEN=\"");
    return at == std::string::npos ? "" : r.body.substr(at + 19, 32);
  }

  HttpResponse get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http("GET", path, "", std::move(headers));
  }

  HttpResponse http(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.url = "http://" + hostPort + path;
    req.headers = std::move(headers);
    req.body = body;
    // updClient goes straight to the address (no proxy) while no core runs.
    return updClient().Do(req);
  }

  HttpResponse bridge(const std::string& command, const std::string& body, const std::string& token) {
    return http("POST", "/bridge/" + command, body, {{"X-OV-Token", token}, {"Content-Type", "application/json"}});
  }

  platform::Pid pid = -1;
  bool exited = false;
  std::string out, err, address, hostPort;
};

inline std::string header(const HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return "";
}

}  // namespace orvane::testing
