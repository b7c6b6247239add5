// Runs the real orvane executable headless in a temporary home (its own configuration and
// runtime folders) and calls its bridge the way the page does.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvane::testing {

class AppProcess {
 public:
  // extraEnv: "NAME=value" items added to the environment (the dev settings, for example).
  explicit AppProcess(std::vector<std::string> extraEnv);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  bool ok() const { return !address_.empty() && !token_.empty(); }
  const std::string& home() const { return home_; }
  std::string dataDir() const { return home_ + "/config/Orvane"; }
  std::string logText() const;

  // POST /bridge/<command> with the token; the member "r" of the answer (null when unreadable).
  nlohmann::json bridge(const std::string& command, const nlohmann::json& args = nlohmann::json::array());

  // SIGTERM (closing the window) and wait; the exit status.
  int terminate();
  // SIGKILL at once (a crash, or the task ended from outside) and wait; the wait status.
  int kill();

 private:
  pid_t pid_ = -1;
  std::string home_, address_, token_;
};

}  // namespace orvane::testing
