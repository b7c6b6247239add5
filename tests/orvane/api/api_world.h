// One devstack and one state folder per test process, with the program's dev settings pointed
// at them before anything reads the settings.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvane/state.h"
#include "support/devstack_process.h"
#include "support/https_fetch.h"

namespace orvane::testing {

class ApiWorld {
 public:
  static ApiWorld& get() {
    static ApiWorld w;
    return w;
  }

  DevstackProcess ds;
  std::string home;

  std::string logText() const {
    std::ifstream f(dataDir + "/orvane.log", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string stateText() const {
    std::ifstream f(dataDir + "/state.json", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A control call to the devstack (or any other plain call that bypasses the program).
  Fetched control(const std::string& method, const std::string& path, const std::string& body = {}) {
    return fetch(method, ds.origin() + path, body, trusting(ds.caFile(), ds.resolve()));
  }

 private:
  ApiWorld() {
    char tmpl[] = "/tmp/orvane-api-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("ORVANE_DEV_SERVICE_ORIGIN", ds.origin().c_str(), 1);
    ::setenv("ORVANE_DEV_EXTRA_CA_FILE", ds.caFile().c_str(), 1);
    ::setenv("ORVANE_DEV_RESOLVE", ds.resolve().c_str(), 1);
    loadState();
  }
  ~ApiWorld() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

}  // namespace orvane::testing
