// Routing object and field rules: domain matchers, IP ranges and the other conditions. The
// data-file forms (geosite, geoip, ext) are refused: no data files ship with this program.
#include "tessik/common/net/address.h"
#include "tessik/infra/conf/builders.h"

namespace tessik::conf {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Result<config::DomainMatcher> parseDomain(std::string_view entry) {
  using config::DomainType;
  if (startsWith(entry, "domain:")) return config::DomainMatcher{DomainType::Domain, std::string(entry.substr(7))};
  if (startsWith(entry, "full:")) return config::DomainMatcher{DomainType::Full, std::string(entry.substr(5))};
  if (startsWith(entry, "regexp:")) return config::DomainMatcher{DomainType::Regex, std::string(entry.substr(7))};
  if (startsWith(entry, "keyword:")) return config::DomainMatcher{DomainType::Plain, std::string(entry.substr(8))};
  if (startsWith(entry, "dotless:")) {
    std::string_view sub = entry.substr(8);
    if (sub.empty()) return config::DomainMatcher{DomainType::Regex, "^[^.]*$"};
    if (sub.find('.') != std::string_view::npos)
      return errors::New("substr in dotless rule should not contain a dot: ", sub);
    return config::DomainMatcher{DomainType::Regex, "^[^.]*" + std::string(sub) + "[^.]*$"};
  }
  if (startsWith(entry, "geosite:") || startsWith(entry, "ext:") || startsWith(entry, "ext-domain:"))
    return errors::New("invalid external resource: ", entry);
  return config::DomainMatcher{DomainType::Plain, std::string(entry)};
}

Result<config::CIDR> parseIP(std::string_view entry) {
  std::string_view text = entry, mask;
  bool hasMask = false;
  if (auto slash = entry.rfind('/'); slash != std::string_view::npos) {
    text = entry.substr(0, slash);
    mask = entry.substr(slash + 1);
    hasMask = true;
  }
  net::Address a = net::ParseAddress(text);
  if (!a.IsIP()) return errors::New("unsupported address for router: ", entry);
  std::uint32_t max = a.IsIPv4() ? 32 : 128;
  std::uint64_t bits = max;
  if (hasMask) {
    bool ok = !mask.empty() && mask.size() <= 10;
    std::uint64_t n = 0;
    for (char c : mask) {
      if (c < '0' || c > '9') ok = false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok || n > 0xffffffffu) return errors::New("invalid network mask for router: ", mask);
    bits = n;
  }
  if (bits > max) return errors::New("invalid network mask for router: ", bits);
  auto ip = a.IP();
  return config::CIDR{std::vector<std::uint8_t>(ip.begin(), ip.end()), static_cast<std::uint32_t>(bits)};
}

Error parseIPList(const std::vector<std::string>& entries, std::vector<config::GeoIP>& out) {
  config::GeoIP literal;
  for (const std::string& entry : entries) {
    if (startsWith(entry, "geoip:")) {
      std::string_view code = std::string_view(entry).substr(6);
      if (!code.empty() && code[0] == '!') code.remove_prefix(1);
      if (code.empty()) return errors::New("empty country name in rule");
      return errors::New("invalid external resource: ", entry);
    }
    if (startsWith(entry, "ext:") || startsWith(entry, "ext-ip:"))
      return errors::New("invalid external resource: ", entry);
    auto cidr = parseIP(entry);
    if (!cidr) return errors::New("invalid IP: ", entry).Base(cidr.error());
    literal.Cidr.push_back(std::move(*cidr));
  }
  if (!literal.Cidr.empty()) out.push_back(std::move(literal));
  return {};
}

Error optStringList(Ctx& ctx, const Value& obj, std::string_view name, std::vector<std::string>& out) {
  if (const Value* v = obj.Find(name)) return ParseStringList(ctx, *v, out);
  return {};
}

Error optPortList(Ctx& ctx, const Value& obj, std::string_view name, std::vector<net::PortRange>& out) {
  if (const Value* v = obj.Find(name)) return ParsePortList(ctx, *v, out);
  return {};
}

Error buildFieldRule(Ctx& ctx, const Value& obj, config::RoutingRule& r) {
  std::vector<std::string> domains, more, ips, source, local;
  for (Error e : {optStringList(ctx, obj, "domain", domains), optStringList(ctx, obj, "domains", more),
                  optStringList(ctx, obj, "ip", ips), optStringList(ctx, obj, "localIP", local),
                  optPortList(ctx, obj, "port", r.PortList), optPortList(ctx, obj, "sourcePort", r.SourcePortList),
                  optPortList(ctx, obj, "localPort", r.LocalPortList),
                  optPortList(ctx, obj, "vlessRoute", r.VlessRouteList), optStringList(ctx, obj, "user", r.UserEmail),
                  optStringList(ctx, obj, "inboundTag", r.InboundTag),
                  optStringList(ctx, obj, "protocol", r.Protocol)}) {
    if (e) return e;
  }
  const Value* src = obj.Find("sourceIP");
  if (!src) src = obj.Find("source");
  if (src)
    if (Error e = ParseStringList(ctx, *src, source)) return e;
  if (const Value* n = obj.Find("network"))
    if (Error e = ParseNetworkList(ctx, *n, r.Networks)) return e;
  const Value* attrs = nullptr;
  if (Error e = GetObject(ctx, obj, "attrs", attrs)) return e;
  if (attrs && !attrs->members.empty()) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : attrs->members) {
      std::string text;
      if (Error e = GetString(ctx, *attrs, k, text)) return e;
      m[k] = text;
    }
    r.Attributes = std::move(m);
  }
  if (const Value* p = obj.Find("process")) {
    std::vector<std::string> list;
    if (Error e = ParseStringList(ctx, *p, list)) return e;
    if (!list.empty()) r.Process = std::move(list);
  }

  domains.insert(domains.end(), more.begin(), more.end());
  for (const std::string& entry : domains) {
    auto d = parseDomain(entry);
    if (!d) return errors::New("failed to parse domain rule: ", entry).Base(d.error());
    r.Domain.push_back(std::move(*d));
  }
  if (Error e = parseIPList(ips, r.Geoip)) return e;
  if (Error e = parseIPList(source, r.SourceGeoip)) return e;
  if (Error e = parseIPList(local, r.LocalGeoip)) return e;
  return {};
}

Result<config::RoutingRule> buildRule(Ctx& ctx, const Value& obj) {
  config::RoutingRule r;
  std::string outboundTag, balancerTag;
  Error e = ExpectObject(ctx, obj, "rules");
  if (!e) e = GetString(ctx, obj, "ruleTag", r.RuleTag);
  if (!e) e = GetString(ctx, obj, "outboundTag", outboundTag);
  if (!e) e = GetString(ctx, obj, "balancerTag", balancerTag);
  if (e) return errors::New("invalid router rule").Base(e);
  if (!outboundTag.empty()) {
    r.TargetTag = outboundTag;
  } else if (!balancerTag.empty()) {
    r.TargetTag = balancerTag;
    r.BalancerTarget = true;
  } else {
    return errors::New("invalid field rule")
        .Base(errors::New("neither outboundTag nor balancerTag is specified in routing rule"));
  }
  if (Error f = buildFieldRule(ctx, obj, r)) return errors::New("invalid field rule").Base(f);
  return r;
}

}  // namespace

Result<config::RouterConfig> BuildRouter(Ctx& ctx, const Value& obj) {
  config::RouterConfig rc;
  std::string strategy;
  const Value *rules = nullptr, *balancers = nullptr;
  for (Error e : {GetString(ctx, obj, "domainStrategy", strategy), GetArray(ctx, obj, "rules", rules),
                  GetArray(ctx, obj, "balancers", balancers)}) {
    if (e) return e;
  }
  std::string s = ToLower(strategy);
  rc.DomainStrategy = s == "ipifnonmatch"  ? config::RouterDomainStrategy::IpIfNonMatch
                      : s == "ipondemand" ? config::RouterDomainStrategy::IpOnDemand
                                          : config::RouterDomainStrategy::AsIs;
  if (rules) {
    Deferred deferred(ctx);
    for (const Value& item : rules->items) {
      auto rule = buildRule(ctx, item.IsNull() ? json::EmptyObject() : item);
      if (!rule) return rule.error();
      rc.Rule.push_back(std::move(*rule));
    }
  }
  return rc;
}

}  // namespace tessik::conf
