// Runtime settings records of the core's features (log, policy, statistics, dispatcher,
// handler managers, router), in the order the core instance creates them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessik/common/net/network.h"
#include "tessik/common/net/port.h"

namespace tessik::config {

enum class LogType : std::int32_t { None = 0, Console = 1, File = 2 };
// Levels as the core log numbers them: Error 1, Warning 2, Info 3, Debug 4.
enum class LogLevel : std::int32_t { Unknown = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

struct LogConfig {
  LogType ErrorLogType = LogType::Console;
  LogLevel ErrorLogLevel = LogLevel::Warning;
  std::string ErrorLogPath;
  LogType AccessLogType = LogType::None;
  std::string AccessLogPath;
  bool EnableDnsLog = false;
  std::string MaskAddress;
};

struct PolicyConfig {
  struct Timeout {
    std::optional<std::uint32_t> Handshake, ConnectionIdle, UplinkOnly, DownlinkOnly;  // seconds
  };
  struct Stats {
    bool UserUplink = false, UserDownlink = false, UserOnline = false;
  };
  struct Level {
    Timeout timeout;
    Stats stats;
    std::optional<std::int32_t> BufferConnection;  // bytes, -1 unlimited; absent: default
  };
  struct SystemStats {
    bool InboundUplink = false, InboundDownlink = false, OutboundUplink = false, OutboundDownlink = false;
  };
  std::map<std::uint32_t, Level> Levels;
  std::optional<SystemStats> System;
};

struct StatsConfig {};
struct DispatcherConfig {};
struct InboundManagerConfig {};
struct OutboundManagerConfig {};

// Matcher kinds of a domain condition.
enum class DomainType : std::int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

struct DomainMatcher {
  DomainType Type = DomainType::Plain;
  std::string Value;
};

struct CIDR {
  std::vector<std::uint8_t> Ip;  // 4 or 16 bytes
  std::uint32_t Prefix = 0;
};

struct GeoIP {
  std::string CountryCode;  // empty: the literal ranges of one list
  std::vector<CIDR> Cidr;
  bool ReverseMatch = false;
};

struct RoutingRule {
  std::string TargetTag;  // an outbound tag, or a balancer tag when BalancerTarget
  bool BalancerTarget = false;
  std::string RuleTag;
  std::vector<DomainMatcher> Domain;
  std::vector<GeoIP> Geoip;
  std::vector<net::PortRange> PortList;
  std::vector<net::Network> Networks;
  std::vector<GeoIP> SourceGeoip;
  std::vector<net::PortRange> SourcePortList;
  std::vector<std::string> UserEmail;
  std::vector<std::string> InboundTag;
  std::vector<std::string> Protocol;
  std::optional<std::map<std::string, std::string>> Attributes;
  std::vector<GeoIP> LocalGeoip;
  std::vector<net::PortRange> LocalPortList;
  std::vector<net::PortRange> VlessRouteList;
  std::optional<std::vector<std::string>> Process;
};

enum class RouterDomainStrategy : std::int32_t { AsIs = 0, UseIp = 1, IpIfNonMatch = 2, IpOnDemand = 3 };

struct RouterConfig {
  RouterDomainStrategy DomainStrategy = RouterDomainStrategy::AsIs;
  std::vector<RoutingRule> Rule;
};

// One entry of the core's ordered feature list.
using AppSettings = std::variant<LogConfig, DispatcherConfig, InboundManagerConfig, OutboundManagerConfig,
                                 StatsConfig, RouterConfig, PolicyConfig>;

}  // namespace tessik::config
