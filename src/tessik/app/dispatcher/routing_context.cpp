// RoutingContext.
#include "tessik/app/dispatcher/routing_context.h"

namespace tessik::dispatcher {

namespace {

std::vector<net::Address> ipsOf(const net::Destination& d) {
  if (d.IsValid() && d.address.IsIP()) return {d.address};
  return {};
}

net::Port portOf(const net::Destination& d) { return d.IsValid() ? d.port : 0; }

}  // namespace

const session::Outbound* RoutingContext::outbound() const {
  if (!ctx_.outbounds || ctx_.outbounds->empty()) return nullptr;
  return &ctx_.outbounds->back();
}

std::string RoutingContext::GetInboundTag() const { return ctx_.inbound ? ctx_.inbound->Tag : std::string(); }

std::vector<net::Address> RoutingContext::GetSourceIPs() const {
  return ctx_.inbound ? ipsOf(ctx_.inbound->Source) : std::vector<net::Address>{};
}
net::Port RoutingContext::GetSourcePort() const { return ctx_.inbound ? portOf(ctx_.inbound->Source) : 0; }

std::vector<net::Address> RoutingContext::GetLocalIPs() const {
  return ctx_.inbound ? ipsOf(ctx_.inbound->Local) : std::vector<net::Address>{};
}
net::Port RoutingContext::GetLocalPort() const { return ctx_.inbound ? portOf(ctx_.inbound->Local) : 0; }

std::vector<net::Address> RoutingContext::GetTargetIPs() const {
  auto* ob = outbound();
  return ob ? ipsOf(ob->Target) : std::vector<net::Address>{};
}
net::Port RoutingContext::GetTargetPort() const {
  auto* ob = outbound();
  return ob ? portOf(ob->Target) : 0;
}

std::string RoutingContext::GetTargetDomain() const {
  auto* ob = outbound();
  if (!ob || !ob->Target.IsValid()) return {};
  if (ob->RouteTarget.IsValid() && ob->RouteTarget.address.IsDomain()) return ob->RouteTarget.address.Domain();
  if (ob->Target.address.IsDomain()) return ob->Target.address.Domain();
  return {};
}

net::Network RoutingContext::GetNetwork() const {
  auto* ob = outbound();
  return ob ? ob->Target.network : net::Network::Unknown;
}

std::string RoutingContext::GetProtocol() const { return ctx_.content ? ctx_.content->Protocol : std::string(); }

std::string RoutingContext::GetUser() const {
  return ctx_.inbound && ctx_.inbound->User ? ctx_.inbound->User->email : std::string();
}

net::Port RoutingContext::GetVlessRoute() const { return ctx_.inbound ? ctx_.inbound->VlessRoute : 0; }

bool RoutingContext::GetSkipDNSResolve() const { return ctx_.content && ctx_.content->SkipDNSResolve; }

}  // namespace tessik::dispatcher
