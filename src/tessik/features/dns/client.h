// The dns Client role: name lookups for the transport layer. Without DNS settings the instance
// adds the local client, which asks the operating system's resolver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/address.h"
#include "tessik/features/feature.h"

namespace tessik::features::dns {

class Client : public Feature {
 public:
  static constexpr Role kRole = Role::kDns;
  Role Type() const override { return kRole; }
  // Addresses of the wanted families; an empty answer is the error "empty response".
  virtual boost::asio::awaitable<Result<std::vector<net::Address>>> LookupIP(std::string host, bool ipv4,
                                                                             bool ipv6) = 0;
};

}  // namespace tessik::features::dns
