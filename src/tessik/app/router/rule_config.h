// The router's input: its domain strategy and the routing rules in configuration order, as plain
// records (the configuration loader's routing records map onto these one to one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessik/common/net/network.h"
#include "tessik/common/net/port.h"
#include "tessik/common/strmatcher/mph_matcher.h"

namespace tessik::router {

struct DomainEntry {
  strmatcher::MatcherType Type = strmatcher::MatcherType::Keyword;
  std::string Value;
};

struct CIDR {
  std::vector<std::uint8_t> Ip;  // 4 or 16 bytes
  std::uint32_t Prefix = 0;
};

struct GeoIP {
  std::string CountryCode;  // empty: the plain ranges of one list
  std::vector<CIDR> Cidr;
  bool ReverseMatch = false;
};

struct RuleConfig {
  std::string TargetTag;  // the outbound tag
  std::string RuleTag;
  std::vector<std::string> InboundTag;
  std::vector<net::Network> Networks;
  std::vector<std::string> Protocol;
  std::vector<net::PortRange> PortList;
  std::vector<net::PortRange> SourcePortList;
  std::vector<net::PortRange> LocalPortList;
  std::vector<net::PortRange> VlessRouteList;
  std::vector<std::string> UserEmail;
  std::vector<GeoIP> Geoip;
  std::vector<GeoIP> SourceGeoip;
  std::vector<GeoIP> LocalGeoip;
  std::vector<DomainEntry> Domain;
};

enum class DomainStrategy : std::int32_t { AsIs = 0, UseIp = 1, IpIfNonMatch = 2, IpOnDemand = 3 };

struct Config {
  DomainStrategy Strategy = DomainStrategy::AsIs;
  std::vector<RuleConfig> Rules;
};

}  // namespace tessik::router
