// The in-process core (see local_core.h).
#include "loopback_load/local_core.h"

#include "tessik/app/proxyman/inbound/always_on.h"
#include "tessik/core/instance.h"
#include "tessik/features/inbound/inbound.h"
#include "tessik/infra/conf/loader.h"

namespace loopback_load {

// Runs a proxy instance inside this process and reports which TCP port each tagged inbound
// received. Loading, creation and start follow in that order, and a failure in any of them returns
// an object with its error text set, not a null pointer. The returned object must be kept while
// the proxy is in use, because destroying it closes the instance.
LocalCore::~LocalCore() {
  if (instance) (void)instance->Close();
}

std::unique_ptr<LocalCore> StartLocalCore(std::string_view json) {
  auto core = std::make_unique<LocalCore>();
  auto cfg = tessik::conf::LoadConfig("json", json);
  if (!cfg.Ok()) {
    core->error = cfg.error().String();
    return core;
  }
  tessik::config::Config c = *cfg;
  for (auto& in : c.Inbound) in.ReceiverSettings.PortList = std::vector<tessik::net::PortRange>{{0, 0}};
  auto inst = tessik::core::Instance::New(c);
  if (!inst.Ok()) {
    core->error = inst.error().String();
    return core;
  }
  // Stored before Start, so that the destructor also closes an instance whose start failed.
  core->instance = *inst;
  if (auto err = core->instance->Start()) {
    core->error = err.String();
    return core;
  }
  auto manager = core->instance->GetFeature<tessik::features::inbound::Manager>();
  if (!manager) return core;
  for (const auto& h : manager->ListHandlers({})) {
    auto* always = dynamic_cast<tessik::proxyman::inbound::AlwaysOnInboundHandler*>(h.get());
    if (!always) continue;
    // Read after Start, when the system has picked the ports. If a tag has several TCP addresses,
    // the last one listed stays in the map.
    for (const auto& a : always->Addrs())
      if (a.network == tessik::net::Network::TCP) core->tcpPorts[h->Tag()] = a.port;
  }
  return core;
}

}  // namespace loopback_load
