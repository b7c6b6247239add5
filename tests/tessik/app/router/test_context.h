// A routing context filled by hand, standing in for the one the dispatcher builds.
#pragma once

#include <optional>
#include <string>

#include "tessik/app/router/context.h"

namespace tessik::router::testing {

struct TestContext final : Context {
  std::string inboundTag;
  std::optional<net::Address> source, local, target;
  net::Port sourcePort = 0, localPort = 0, targetPort = 0, vlessRoute = 0;
  std::string domain;  // the target domain (the sniffed one in route-only mode)
  net::Network network = net::Network::TCP;
  std::string protocol, user;

  static std::vector<net::Address> ipList(const std::optional<net::Address>& a) {
    if (a && a->IsIP()) return {*a};
    return {};
  }
  std::string GetInboundTag() const override { return inboundTag; }
  std::vector<net::Address> GetSourceIPs() const override { return ipList(source); }
  net::Port GetSourcePort() const override { return sourcePort; }
  std::vector<net::Address> GetLocalIPs() const override { return ipList(local); }
  net::Port GetLocalPort() const override { return localPort; }
  std::vector<net::Address> GetTargetIPs() const override { return ipList(target); }
  net::Port GetTargetPort() const override { return targetPort; }
  std::string GetTargetDomain() const override {
    if (!domain.empty()) return domain;
    return target && target->IsDomain() ? target->Domain() : std::string();
  }
  net::Network GetNetwork() const override { return network; }
  std::string GetProtocol() const override { return protocol; }
  std::string GetUser() const override { return user; }
  net::Port GetVlessRoute() const override { return vlessRoute; }
  bool GetSkipDNSResolve() const override { return false; }
};

// A context for a connection to `host` (an IP literal or a name) on port 443.
inline TestContext To(std::string_view host) {
  TestContext c;
  c.target = net::ParseAddress(host);
  c.targetPort = 443;
  return c;
}

}  // namespace tessik::router::testing
