// Starts tools/devstack as a child process with a fresh state folder, waits for its JSON
// line and ends it with SIGTERM when the object goes away.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orvane::testing {

class DevstackProcess {
 public:
  // stateDir empty: a new temporary folder (removed at the end).
  explicit DevstackProcess(std::string stateDir = {});
  ~DevstackProcess();
  DevstackProcess(const DevstackProcess&) = delete;
  DevstackProcess& operator=(const DevstackProcess&) = delete;

  bool ok() const { return pid_ > 0 && !line_.is_null(); }
  const nlohmann::json& line() const { return line_; }
  std::string origin() const { return line_.value("service", std::string()); }
  std::string caFile() const { return line_.value("caFile", std::string()); }
  std::string resolve() const { return line_.value("resolve", std::string()); }
  std::string updateKeyFile() const { return line_.value("updateKeyFile", std::string()); }
  std::string stateDir() const { return stateDir_; }
  int port() const;
  // Sends SIGTERM and waits; gives the exit status (-1 when it did not end in 5 s).
  int terminate();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  bool ownDir_ = false;
  std::string stateDir_;
  nlohmann::json line_;
};

}  // namespace orvane::testing
