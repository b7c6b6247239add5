// LookupForIP and the domain strategies' table.
#include "tessik/transport/internet/lookup.h"

#include <mutex>

#include "tessik/features/dns/client.h"

namespace tessik::internet {

namespace asio = boost::asio;
using config::DomainStrategy;

namespace {

std::mutex clientMu;
std::weak_ptr<features::dns::Client>& handedOver() {
  static std::weak_ptr<features::dns::Client> c;
  return c;
}

std::shared_ptr<features::dns::Client> currentClient() {
  std::lock_guard lock(clientMu);
  return handedOver().lock();
}

}  // namespace

StrategyTraits TraitsOf(DomainStrategy s) {
  StrategyTraits t;
  int v = static_cast<int>(s);
  if (v < 1 || v > 10) return t;
  t.resolves = true;
  t.force = v >= 6;
  switch (t.force ? v - 5 : v) {
    case 1: t.prefer4 = t.prefer6 = true; break;
    case 2: t.prefer4 = true; break;
    case 3: t.prefer6 = true; break;
    case 4: t.prefer4 = true, t.fallback6 = true; break;
    case 5: t.prefer6 = true, t.fallback4 = true; break;
  }
  return t;
}

DomainStrategy PreferFamilyOf(DomainStrategy s, const net::Address& target) {
  if (!target.IsIP()) return s;
  bool v4 = target.IsIPv4();
  if (s == DomainStrategy::UseIP) return v4 ? DomainStrategy::UseIP46 : DomainStrategy::UseIP64;
  if (s == DomainStrategy::ForceIP) return v4 ? DomainStrategy::ForceIP46 : DomainStrategy::ForceIP64;
  return s;
}

void InitDnsClient(std::weak_ptr<features::dns::Client> client) {
  std::lock_guard lock(clientMu);
  handedOver() = std::move(client);
}

asio::awaitable<Result<std::vector<net::Address>>> LookupForIP(std::string domain, DomainStrategy strategy,
                                                               net::Address local) {
  auto client = currentClient();
  if (!client) co_return Error::New("DNS client not initialized");
  StrategyTraits t = TraitsOf(strategy);
  bool want4 = t.prefer4, want6 = t.prefer6;
  if (local.IsIPv4()) want6 = false;
  if (local.IsIPv6()) want4 = false;

  Result<std::vector<net::Address>> got = Error::New("empty response");
  if (want4 || want6) {
    auto first = co_await client->LookupIP(domain, want4, want6);
    got = std::move(first);
  }
  bool answered = got.Ok() && !got->empty();
  if (!answered && !local.IsIP() && (t.fallback4 || t.fallback6)) {
    auto second = co_await client->LookupIP(domain, t.fallback4, t.fallback6);
    got = std::move(second);
    answered = got.Ok() && !got->empty();
  }
  if (got.Ok() && !answered) co_return Error::New("empty response");
  co_return got;
}

}  // namespace tessik::internet
