// Condition building follows the rule: broken single entries are logged and skipped, while a
// rule that ends up with nothing to test fails the whole router.
#include "tessik/app/router/condition.h"

#include <algorithm>
#include <cctype>

#include "tessik/common/log/log.h"

namespace tessik::router {
namespace {

// Turns one routing rule into a chain of matchers and tests connections against it. BuildCondition
// adds a matcher for each field that the rule fills in, and ConditionChan::Apply needs all of them
// to accept, while the values within one matcher are alternatives. Matchers prepare their sets
// when constructed and only read them in Apply, taking the connection's data from the context. A
// missing value, such as an empty domain, tag or user, does not match.
constexpr std::string_view kCaller = "app/router";

std::string_view typeName(strmatcher::MatcherType t) {
  switch (t) {
    case strmatcher::MatcherType::Full: return "full";
    case strmatcher::MatcherType::Domain: return "domain";
    case strmatcher::MatcherType::Keyword: return "keyword";
    case strmatcher::MatcherType::Regex: return "regexp";
  }
  return "unknown";
}

// Removes empty strings before matching. This matters most for protocols, which are compared by
// prefix: every string starts with the empty one, so a blank entry would match any known protocol.
std::vector<std::string> nonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::string ipText(const std::vector<std::uint8_t>& ip) {
  // Bytes that do not form an address are shown as hex, so a bad entry can still be found in the
  // log: the three bytes 10, 0, 1 become 0a0001.
  if (auto a = net::IPAddress(ip)) return a->String();
  std::string hex;
  static constexpr char digits[] = "0123456789abcdef";
  for (auto b : ip) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Adds the ranges of one entry to a set; bad ones are logged and skipped.
void addCidrs(net::IPSet& set, const GeoIP& entry) {
  for (const auto& cidr : entry.Cidr) {
    if (cidr.Ip.size() != 4 && cidr.Ip.size() != 16) {
      log::Record(Severity::Error,
                  errors::New("ignore invalid IP byte slice: ", ipText(cidr.Ip)).WithCaller(kCaller).AtError());
      continue;
    }
    if (set.AddPrefix(cidr.Ip, cidr.Prefix)) {
      log::Record(Severity::Error, errors::New("ignore created invalid prefix from addr ", ipText(cidr.Ip),
                                               " and length ", cidr.Prefix)
                                       .WithCaller(kCaller)
                                       .AtError());
    }
  }
}

std::vector<net::Address> sideIPs(const Context& ctx, Side side) {
  switch (side) {
    case Side::Local: return ctx.GetLocalIPs();
    case Side::Source: return ctx.GetSourceIPs();
    // Target is the default; BuildCondition never asks for the addresses of Side::VlessRoute.
    default: return ctx.GetTargetIPs();
  }
}

}  // namespace

// Stops at the first matcher that refuses. An empty chain would accept everything, which is why
// BuildCondition rejects one.
bool ConditionChan::Apply(const Context& ctx) const {
  for (const auto& m : members_) {
    if (!m->Apply(ctx)) return false;
  }
  return true;
}

DomainMatcher::DomainMatcher(const std::vector<DomainEntry>& entries) {
  for (const auto& e : entries) {
    if (Error err = group_.Add(e.Type, e.Value)) {
      log::Record(Severity::Error, errors::New("ignore domain rule ", typeName(e.Type), ":", e.Value)
                                       .Base(err)
                                       .WithCaller(kCaller)
                                       .AtError());
    }
  }
  // Must follow the last Add and precede any Match, since it prepares the group for lookups.
  group_.Build();
  log::Record(Severity::Debug, errors::New("MphDomainMatcher is enabled for ", entries.size(), " domain rule(s)")
                                   .WithCaller(kCaller)
                                   .AtDebug());
}

bool DomainMatcher::Apply(const Context& ctx) const {
  std::string domain = ctx.GetTargetDomain();
  if (domain.empty()) return false;
  // Domain names ignore case, so the target is lowered before the lookup. The cast to unsigned
  // char is needed because tolower is undefined for negative values.
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return group_.Match(domain);
}

Result<std::unique_ptr<IPMatcher>> IPMatcher::New(const std::vector<GeoIP>& entries, Side side) {
  if (entries.empty()) return errors::New("no geoip configs provided");
  // Sets from data files merge per polarity; each plain list keeps a set of its own.
  std::vector<Member> members;
  Member coded[2];
  bool hasCoded[2] = {false, false};
  for (const auto& entry : entries) {
    if (!entry.CountryCode.empty()) {
      int k = entry.ReverseMatch ? 1 : 0;
      addCidrs(coded[k].set, entry);
      coded[k].reverse = entry.ReverseMatch;
      hasCoded[k] = true;
      continue;
    }
    Member m;
    addCidrs(m.set, entry);
    m.reverse = entry.ReverseMatch;
    members.push_back(std::move(m));
  }
  for (int k = 0; k < 2; ++k) {
    if (hasCoded[k]) members.push_back(std::move(coded[k]));
  }
  if (members.empty()) return errors::New("no valid geoip matcher");
  // Every set is built once all its ranges are in, because Apply only looks addresses up.
  for (auto& m : members) m.set.Build();
  return std::unique_ptr<IPMatcher>(new IPMatcher(std::move(members), side));
}

// One address accepted by one member is enough, so a domain that resolved to several addresses
// matches if any of them does.
bool IPMatcher::Apply(const Context& ctx) const {
  for (const auto& ip : sideIPs(ctx, side_)) {
    if (!ip.IsIP()) continue;
    for (const auto& m : members_) {
      if (m.set.Contains(ip) != m.reverse) return true;
    }
  }
  return false;
}

NetworkMatcher::NetworkMatcher(const std::vector<net::Network>& networks) {
  for (auto n : networks) {
    auto i = static_cast<std::int32_t>(n);
    // Values outside the flag array are ignored here and never match in Apply, so neither side
    // indexes past its end.
    if (i >= 0 && i < static_cast<std::int32_t>(flags_.size())) flags_[i] = true;
  }
}

bool NetworkMatcher::Apply(const Context& ctx) const {
  auto i = static_cast<std::int32_t>(ctx.GetNetwork());
  return i >= 0 && i < static_cast<std::int32_t>(flags_.size()) && flags_[i];
}

bool PortMatcher::Apply(const Context& ctx) const {
  net::Port p = 0;
  switch (side_) {
    case Side::Local: p = ctx.GetLocalPort(); break;
    case Side::Source: p = ctx.GetSourcePort(); break;
    case Side::Target: p = ctx.GetTargetPort(); break;
    // The VLESS route is a number of the same type as a port, so the same range list can test it.
    case Side::VlessRoute: p = ctx.GetVlessRoute(); break;
  }
  return ports_.Contains(p);
}

InboundTagMatcher::InboundTagMatcher(const std::vector<std::string>& tags) : tags_(nonEmpty(tags)) {}

bool InboundTagMatcher::Apply(const Context& ctx) const {
  std::string tag = ctx.GetInboundTag();
  return !tag.empty() && std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

ProtocolMatcher::ProtocolMatcher(const std::vector<std::string>& protocols) : protocols_(nonEmpty(protocols)) {}

bool ProtocolMatcher::Apply(const Context& ctx) const {
  std::string protocol = ctx.GetProtocol();
  if (protocol.empty()) return false;
  // Compares by prefix, so a configured "http" accepts a detected "http1", but a configured
  // "http1" does not accept "http".
  return std::any_of(protocols_.begin(), protocols_.end(),
                     [&](const std::string& p) { return protocol.starts_with(p); });
}

UserMatcher::UserMatcher(const std::vector<std::string>& emails) : emails_(nonEmpty(emails)) {}

bool UserMatcher::Apply(const Context& ctx) const {
  std::string user = ctx.GetUser();
  return !user.empty() && std::find(emails_.begin(), emails_.end(), user) != emails_.end();
}

// Fields left empty add no matcher and so place no limit on the connection. The filled ones are
// all required: a rule with an inbound tag and a port list matches only when both do.
Result<std::unique_ptr<ConditionChan>> BuildCondition(const RuleConfig& rule) {
  auto chain = std::make_unique<ConditionChan>();
  if (!rule.InboundTag.empty()) chain->Add(std::make_unique<InboundTagMatcher>(rule.InboundTag));
  if (!rule.Networks.empty()) chain->Add(std::make_unique<NetworkMatcher>(rule.Networks));
  if (!rule.Protocol.empty()) chain->Add(std::make_unique<ProtocolMatcher>(rule.Protocol));
  if (!rule.PortList.empty()) chain->Add(std::make_unique<PortMatcher>(rule.PortList, Side::Target));
  if (!rule.SourcePortList.empty()) chain->Add(std::make_unique<PortMatcher>(rule.SourcePortList, Side::Source));
  if (!rule.LocalPortList.empty()) chain->Add(std::make_unique<PortMatcher>(rule.LocalPortList, Side::Local));
  if (!rule.VlessRouteList.empty())
    chain->Add(std::make_unique<PortMatcher>(rule.VlessRouteList, Side::VlessRoute));
  if (!rule.UserEmail.empty()) chain->Add(std::make_unique<UserMatcher>(rule.UserEmail));
  // Holds pointers to the rule's own lists, so the address data is not copied for the loop; the
  // rule outlives it.
  const std::pair<const std::vector<GeoIP>*, Side> ipSides[] = {
      {&rule.Geoip, Side::Target}, {&rule.SourceGeoip, Side::Source}, {&rule.LocalGeoip, Side::Local}};
  for (const auto& [entries, side] : ipSides) {
    if (entries->empty()) continue;
    auto m = IPMatcher::New(*entries, side);
    // A matcher that cannot be built fails the whole rule; leaving it out would make the rule
    // match more than was configured.
    if (!m) return m.error();
    chain->Add(std::move(m.value()));
  }
  if (!rule.Domain.empty()) chain->Add(std::make_unique<DomainMatcher>(rule.Domain));
  if (chain->Len() == 0) return errors::New("this rule has no effective fields").AtWarning();
  return chain;
}

}  // namespace tessik::router
