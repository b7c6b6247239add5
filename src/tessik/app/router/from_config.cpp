// A rule that names a condition the router cannot test is refused rather than silently widened.
#include "tessik/app/router/from_config.h"

namespace tessik::router {
namespace {

// Translates the loader's routing settings into the router's own records, in the order given,
// which matters because the router takes the first rule that matches. FromConfig refuses or copies
// each rule, while the two helpers convert what has a different type on each side: domain kinds
// and address lists. The first refused rule ends the whole conversion, so a caller gets either all
// rules or an error.
strmatcher::MatcherType matcherType(config::DomainType t) {
  switch (t) {
    case config::DomainType::Regex: return strmatcher::MatcherType::Regex;
    case config::DomainType::Domain: return strmatcher::MatcherType::Domain;
    case config::DomainType::Full: return strmatcher::MatcherType::Full;
    case config::DomainType::Plain: break;
  }
  // Plain lands here, as does a number outside the enum, so each entry gets some matcher type.
  return strmatcher::MatcherType::Keyword;
}

std::vector<GeoIP> geoips(const std::vector<config::GeoIP>& in) {
  std::vector<GeoIP> out;
  for (const auto& g : in) {
    GeoIP r{g.CountryCode, {}, g.ReverseMatch};
    for (const auto& c : g.Cidr) r.Cidr.push_back(CIDR{c.Ip, c.Prefix});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<Config> FromConfig(const config::RouterConfig& settings) {
  Config out;
  // The strategy carries over by number, so the loader must number its values as the router does,
  // with 2 for IpIfNonMatch.
  out.Strategy = static_cast<DomainStrategy>(settings.DomainStrategy);
  for (const auto& r : settings.Rule) {
    if (r.BalancerTarget) return errors::New("balancer ", r.TargetTag, " not found").WithCaller("app/router");
    if (r.Attributes || r.Process)
      return errors::New("attribute and process conditions are not supported").WithCaller("app/router");
    RuleConfig rule;
    rule.TargetTag = r.TargetTag;
    rule.RuleTag = r.RuleTag;
    rule.InboundTag = r.InboundTag;
    rule.Networks = r.Networks;
    rule.Protocol = r.Protocol;
    rule.PortList = r.PortList;
    rule.SourcePortList = r.SourcePortList;
    rule.LocalPortList = r.LocalPortList;
    rule.VlessRouteList = r.VlessRouteList;
    rule.UserEmail = r.UserEmail;
    rule.Geoip = geoips(r.Geoip);
    rule.SourceGeoip = geoips(r.SourceGeoip);
    rule.LocalGeoip = geoips(r.LocalGeoip);
    for (const auto& d : r.Domain) rule.Domain.push_back(DomainEntry{matcherType(d.Type), d.Value});
    out.Rules.push_back(std::move(rule));
  }
  return out;
}

}  // namespace tessik::router
