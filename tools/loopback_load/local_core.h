// A proxy core started in this process from a JSON document, its inbounds moved to ports the
// system picks (a JSON "port" of 0 means "no listener" to the loader).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tessik::core {
class Instance;
}

namespace loopback_load {

struct LocalCore {
  std::shared_ptr<tessik::core::Instance> instance;
  std::map<std::string, std::uint16_t> tcpPorts;  // inbound tag -> bound TCP port
  std::string error;                              // empty when it runs

  ~LocalCore();
};

// Loads `json`, binds every inbound on port 0 of its listen address, creates and starts it.
std::unique_ptr<LocalCore> StartLocalCore(std::string_view json);

}  // namespace loopback_load
