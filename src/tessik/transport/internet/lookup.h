// Name lookups of the transport layer: the domain strategies' properties and LookupForIP over
// the DNS client that the core instance hands to this layer when it is created.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/address.h"
#include "tessik/core/config/proxy_settings.h"

namespace tessik::features::dns {
class Client;
}

namespace tessik::internet {

// Whether a strategy resolves at all, whether a failed resolution is fatal, the family it asks
// for first and the family it asks for when the first query yields nothing.
struct StrategyTraits {
  bool resolves = false;
  bool force = false;
  bool prefer4 = false, prefer6 = false;
  bool fallback4 = false, fallback6 = false;
};
StrategyTraits TraitsOf(config::DomainStrategy s);

// A dial over UDP towards an IP target with no local address wants the target's family first:
// USE_IP becomes USE_IP46 or USE_IP64, FORCE_IP becomes FORCE_IP46 or FORCE_IP64.
config::DomainStrategy PreferFamilyOf(config::DomainStrategy s, const net::Address& target);

// Hands the core instance's DNS client to this layer. Held weakly: once the instance that owns
// it is gone, lookups fail as before the hand-over.
void InitDnsClient(std::weak_ptr<features::dns::Client> client);

// Addresses of `domain` by the strategy's families, narrowed to the family of `local` when it
// is an IP. Without an answer, and only without a local address, the fallback family is asked.
// Fails with "DNS client not initialized" before the hand-over.
boost::asio::awaitable<Result<std::vector<net::Address>>> LookupForIP(std::string domain,
                                                                      config::DomainStrategy strategy,
                                                                      net::Address local);

}  // namespace tessik::internet
