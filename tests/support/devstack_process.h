// Starts tools/devstack as a child process with a fresh state folder, waits for its JSON
// line and ends it with SIGTERM when the object goes away.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orvane::testing {

// The user id of an access link ("vless://<user>@..."), or empty.
std::string LinkUser(const std::string& link);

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
  // The UDP port of its AmneziaWG server on 127.0.0.66 (0 when it runs none).
  int awgPort() const;
  // A new user (`email`, or a fresh one) with one registered device, and that device's access
  // link for the country (empty when the service refused something): the device is one the
  // tunnel servers let in.
  std::string newDeviceLink(const std::string& country, std::string email = {}) const;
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
