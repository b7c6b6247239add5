// The router's view of one connection, read from its Inbound, last Outbound and Content records.
#pragma once

#include "tessik/app/router/context.h"
#include "tessik/common/session/session.h"

namespace tessik::dispatcher {

class RoutingContext final : public router::Context {
 public:
  explicit RoutingContext(const session::Context& ctx) : ctx_(ctx) {}

  std::string GetInboundTag() const override;
  std::vector<net::Address> GetSourceIPs() const override;
  net::Port GetSourcePort() const override;
  std::vector<net::Address> GetLocalIPs() const override;
  net::Port GetLocalPort() const override;
  std::vector<net::Address> GetTargetIPs() const override;
  net::Port GetTargetPort() const override;
  // The route target's domain, else the target's.
  std::string GetTargetDomain() const override;
  net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  std::string GetUser() const override;
  net::Port GetVlessRoute() const override;
  bool GetSkipDNSResolve() const override;

 private:
  const session::Outbound* outbound() const;
  const session::Context& ctx_;
};

}  // namespace tessik::dispatcher
