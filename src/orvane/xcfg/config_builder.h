// Turns an access link into the proxy core's JSON configuration (two local listeners, the
// tunnel/direct/block outbounds and the routing rules) and adds the traffic counters to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvane/xcfg/link.h"

namespace orvane::xcfg {

inline constexpr std::string_view kDefaultFlow = "zelt-mork-vision";

struct BuildResult {
  std::string document;  // compact JSON
  std::optional<LinkError> error;
};

// The core configuration for `link`; the national-domain rule is present exactly when
// `allTraffic` is false. The service domain comes from the build-time settings.
BuildResult Build(std::string_view link, bool allTraffic, int socksPort, int httpPort);

// The same with the service domain given, for callers that must not depend on the settings.
BuildResult BuildFor(std::string_view link, bool allTraffic, int socksPort, int httpPort,
                     std::string_view serviceDomain);

// The host of the service origin ("https://host[:port]"), which rule 2 keeps in the tunnel.
std::string ServiceDomain(std::string_view origin);

// Sets "stats" to {} and "policy"."system"."statsOutboundUplink"/"statsOutboundDownlink" to true.
// Input that is not a JSON object, or a result that cannot be encoded, comes back unchanged.
std::string withStats(std::string_view document);

}  // namespace orvane::xcfg
