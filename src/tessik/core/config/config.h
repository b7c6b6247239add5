// The core's runtime configuration: inbound and outbound handler configurations and the ordered
// feature settings, as the JSON loader builds them and the core instance consumes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessik/core/config/app_settings.h"
#include "tessik/core/config/proxy_settings.h"

namespace tessik::config {

struct SniffingConfig {
  bool Enabled = false;
  std::vector<std::string> DestinationOverride;  // "http", "tls", "quic", "fakedns"
  std::vector<std::string> DomainsExcluded;      // lower case
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

// Socket options of the dialer and listener; the generated configuration never has them.
struct SocketConfig {
  std::int32_t Tfo = 0;
  std::string DialerProxy;
  std::string Interface;
  std::int32_t TcpKeepAliveInterval = 0;
  std::int32_t TcpKeepAliveIdle = 0;
  bool V6only = false;
};

struct StreamConfig {
  std::optional<IPOrDomain> Address;
  net::Port Port = 0;
  std::string ProtocolName = "tcp";
  std::string SecurityType;  // empty: none; "reality"
  std::vector<RealityConfig> SecuritySettings;
  std::optional<SocketConfig> SocketSettings;
};

struct ReceiverConfig {
  std::optional<std::vector<net::PortRange>> PortList;  // absent for a UNIX socket
  std::optional<IPOrDomain> Listen;                     // absent: all interfaces
  std::optional<StreamConfig> StreamSettings;
  bool ReceiveOriginalDestination = false;
  std::optional<SniffingConfig> SniffingSettings;
};

struct InboundHandlerConfig {
  std::string Tag;
  ReceiverConfig ReceiverSettings;
  ProxySettings proxySettings;
};

struct SenderProxySettings {
  std::string Tag;
  bool TransportLayerProxy = false;
};

struct MultiplexingConfig {
  bool Enabled = false;
  std::int32_t Concurrency = 0;
  std::int32_t XudpConcurrency = 0;
  std::string XudpProxyUDP443;
};

struct SenderConfig {
  std::optional<IPOrDomain> Via;
  std::optional<StreamConfig> StreamSettings;
  std::optional<SenderProxySettings> ProxySettings;
  std::optional<MultiplexingConfig> MultiplexSettings;
  DomainStrategy TargetStrategy = DomainStrategy::AsIs;
};

struct OutboundHandlerConfig {
  std::string Tag;
  SenderConfig SenderSettings;
  ProxySettings proxySettings;
};

struct Config {
  std::vector<InboundHandlerConfig> Inbound;
  std::vector<OutboundHandlerConfig> Outbound;
  std::vector<AppSettings> App;
};

}  // namespace tessik::config
