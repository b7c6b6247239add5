// What the router may ask about a connection; the dispatcher builds it from the connection's
// inbound, outbound and content records.
#pragma once

#include <string>
#include <vector>

#include "tessik/common/net/address.h"
#include "tessik/common/net/network.h"
#include "tessik/common/net/port.h"

namespace tessik::router {

class Context {
 public:
  virtual ~Context() = default;
  virtual std::string GetInboundTag() const = 0;
  virtual std::vector<net::Address> GetSourceIPs() const = 0;
  virtual net::Port GetSourcePort() const = 0;
  virtual std::vector<net::Address> GetLocalIPs() const = 0;
  virtual net::Port GetLocalPort() const = 0;
  virtual std::vector<net::Address> GetTargetIPs() const = 0;
  virtual net::Port GetTargetPort() const = 0;
  virtual std::string GetTargetDomain() const = 0;
  virtual net::Network GetNetwork() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual std::string GetUser() const = 0;  // the user's e-mail
  virtual net::Port GetVlessRoute() const = 0;
  virtual bool GetSkipDNSResolve() const = 0;
};

}  // namespace tessik::router
