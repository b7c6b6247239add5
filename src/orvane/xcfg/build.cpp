// The configuration builder as the connection code calls it: the service domain is the host of
// the build-time service origin.
#include "orvane/settings/settings.h"
#include "orvane/xcfg/config_builder.h"

namespace orvane::xcfg {

BuildResult Build(std::string_view link, bool allTraffic, int socksPort, int httpPort) {
  return BuildFor(link, allTraffic, socksPort, httpPort, ServiceDomain(settings().serviceOrigin));
}

}  // namespace orvane::xcfg
