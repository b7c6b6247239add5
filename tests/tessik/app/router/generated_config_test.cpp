// The rules of the configuration the application generates, read back from its JSON.
#include <gtest/gtest.h>

#include <string>

#include "orvane/xcfg/config_builder.h"
#include "tessik/app/router/router.h"
#include "tessik/infra/conf/json/reader.h"
#include "test_context.h"

namespace tessik::router {
namespace {

using testing::To;

constexpr std::string_view kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?sni=a.test&pbk=key";

// Only the forms the builder writes: "ip" with CIDR texts, "domain" with "domain:" entries.
Config rulesOf(const std::string& document) {
  auto read = conf::json::Read(document);
  EXPECT_FALSE(read.error);
  const auto* rules = read.value.Find("routing")->Find("rules");
  Config config;
  for (const auto& item : rules->items) {
    RuleConfig rule;
    rule.TargetTag = item.Find("outboundTag")->text;
    if (const auto* ips = item.Find("ip")) {
      GeoIP list;
      for (const auto& ip : ips->items) {
        auto slash = ip.text.find('/');
        net::Address a = net::ParseAddress(ip.text.substr(0, slash));
        EXPECT_TRUE(a.IsIP()) << ip.text;
        auto bytes = a.IP();
        list.Cidr.push_back(CIDR{{bytes.begin(), bytes.end()},
                                 static_cast<std::uint32_t>(std::stoul(ip.text.substr(slash + 1)))});
      }
      rule.Geoip.push_back(list);
    }
    if (const auto* domains = item.Find("domain")) {
      for (const auto& d : domains->items) {
        EXPECT_TRUE(d.text.starts_with("domain:")) << d.text;
        rule.Domain.push_back(DomainEntry{strmatcher::MatcherType::Domain, d.text.substr(7)});
      }
    }
    config.Rules.push_back(rule);
  }
  return config;
}

std::string pick(bool allTraffic, std::string_view host) {
  auto built = orvane::xcfg::BuildFor(kLink, allTraffic, 10808, 10809, "orvane.ru");
  EXPECT_FALSE(built.error);
  auto r = Router::New(rulesOf(built.document));
  EXPECT_TRUE(r) << r.error().String();
  if (!r) return "error";
  auto route = (*r)->PickRoute(To(host));
  return route ? route->GetOutboundTag() : "default";
}

TEST(GeneratedConfigRoutes, PrivateRangesDirectNationalDomainsByTheSwitch) {
  struct Case {
    std::string host;
    std::string allTrafficOn, allTrafficOff;
  };
  const Case cases[] = {
      {"10.1.2.3", "direct", "direct"},
      {"192.168.1.1", "direct", "direct"},
      {"127.0.0.1", "direct", "direct"},
      {"169.254.10.1", "direct", "direct"},
      {"fd00::5", "direct", "direct"},
      {"fe80::1", "direct", "direct"},
      {"::ffff:10.0.0.1", "direct", "direct"},
      {"8.8.8.8", "default", "default"},
      {"nas.home", "default", "default"},
      {"yandex.ru", "default", "direct"},
      {"a.b.su", "default", "direct"},
      {"xn--80ak6aa92e.xn--p1ai", "default", "direct"},
      {"xn--d1acj3b", "default", "direct"},
      {"orvane.ru", "proxy", "proxy"},
      {"api.orvane.ru", "proxy", "proxy"},
      {"example.com", "default", "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(true, c.host), c.allTrafficOn) << c.host;
    EXPECT_EQ(pick(false, c.host), c.allTrafficOff) << c.host;
  }
}

}  // namespace
}  // namespace tessik::router
