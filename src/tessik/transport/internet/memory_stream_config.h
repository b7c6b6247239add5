// MemoryStreamConfig: the ready-to-use form of an outbound's or inbound's stream settings, built
// once per handler and shared read-only by all its dials.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"
#include "tessik/core/config/config.h"

namespace tessik::internet {

// The TCP transport's settings: no header obfuscation is configurable in this core.
struct TcpConfig {
  bool AcceptProxyProtocol = false;
};

struct MemoryStreamConfig {
  std::optional<net::Destination> Destination;  // only when the stream names an address
  std::string ProtocolName = "tcp";
  TcpConfig ProtocolSettings;
  std::string SecurityType;                              // empty: none; "reality"
  // The REALITY client settings: one copy, shared by every connection made with them.
  std::shared_ptr<const config::RealityConfig> SecuritySettings;
  std::optional<config::SocketConfig> SocketSettings;
};

// None gives the defaults ("tcp", no security, no socket settings). An unknown transport:
// "Config: unknown transport protocol: " + name.
Result<std::shared_ptr<const MemoryStreamConfig>> ToMemoryStreamConfig(const config::StreamConfig* settings);

}  // namespace tessik::internet
