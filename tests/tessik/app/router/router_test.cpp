#include "tessik/app/router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessik/app/dispatcher/sniff_errors.h"
#include "test_context.h"

namespace tessik::router {
namespace {

using strmatcher::MatcherType;
using testing::TestContext;
using testing::To;

CIDR cidr(std::string_view text, std::uint32_t bits) {
  auto a = net::ParseAddress(text);
  auto ip = a.IP();
  return CIDR{{ip.begin(), ip.end()}, bits};
}

RuleConfig privateRule() {
  RuleConfig r;
  r.TargetTag = "direct";
  r.Geoip.push_back(GeoIP{"",
                          {cidr("10.0.0.0", 8), cidr("172.16.0.0", 12), cidr("192.168.0.0", 16),
                           cidr("127.0.0.0", 8), cidr("169.254.0.0", 16), cidr("fc00::", 7), cidr("fe80::", 10)},
                          false});
  return r;
}

RuleConfig domainRule(std::string tag, std::vector<std::string> domains) {
  RuleConfig r;
  r.TargetTag = std::move(tag);
  for (auto& d : domains) r.Domain.push_back(DomainEntry{MatcherType::Domain, std::move(d)});
  return r;
}

// The program's three rules, with service.ru as the service's own domain.
Config programConfig() {
  Config c;
  c.Rules.push_back(privateRule());
  c.Rules.push_back(domainRule("proxy", {"service.ru"}));
  c.Rules.push_back(domainRule("direct", {"ru", "su", "xn--p1ai", "xn--d1acj3b"}));
  return c;
}

Config configOf(const RuleConfig& rule) {
  Config c;
  c.Rules.push_back(rule);
  return c;
}

// The outbound tag picked, or "" for no clue.
std::string pick(const Router& r, const TestContext& ctx) {
  auto route = r.PickRoute(ctx);
  if (!route) {
    EXPECT_TRUE(dispatcher::IsNoClue(route.error())) << route.error().String();
    return "";
  }
  return route->GetOutboundTag();
}

TEST(Router, ProgramRules) {
  auto r = Router::New(programConfig());
  ASSERT_TRUE(r) << r.error().String();
  TestContext sniffed = To("10.0.0.5");
  sniffed.domain = "x.ru";  // route-only: the sniffed name beside the original IP
  TestContext sniffedPublic = To("93.184.216.34");
  sniffedPublic.domain = "a.ru";
  struct Case {
    TestContext ctx;
    std::string want;  // "" = no clue, the dispatcher's default outbound "proxy"
  };
  const Case cases[] = {
      {To("10.1.2.3"), "direct"},
      {To("8.8.8.8"), ""},
      {To("nas.home"), ""},
      {To("fe80::1"), "direct"},
      {To("::ffff:10.0.0.1"), "direct"},
      {To("172.31.255.255"), "direct"},
      {To("172.32.0.0"), ""},
      {To("a.ru"), "direct"},
      {To("RU"), "direct"},
      {To("b.c.su"), "direct"},
      {To("ru.test"), ""},
      {To("xn--80ak6aa92e.xn--p1ai"), "direct"},
      {To("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84"), ""},  // Unicode form
      {To("service.ru"), "proxy"},
      {To("api.service.ru"), "proxy"},
      {To("a.ru."), ""},
      {sniffed, "direct"},
      {sniffedPublic, "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick(**r, c.ctx), c.want) << c.ctx.GetTargetDomain() << " "
                                        << (c.ctx.target ? c.ctx.target->String() : "");
  }
}

TEST(Router, FirstMatchingRuleWinsAndCarriesItsTag) {
  Config c;
  auto first = domainRule("proxy", {"service.ru"});
  first.RuleTag = "service";
  c.Rules.push_back(first);
  c.Rules.push_back(domainRule("direct", {"ru"}));
  auto r = Router::New(c);
  ASSERT_TRUE(r);
  TestContext ctx = To("www.service.ru");
  auto route = (*r)->PickRoute(ctx);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->GetOutboundTag(), "proxy");
  EXPECT_EQ(route->GetRuleTag(), "service");
  EXPECT_EQ(&route->GetContext(), &ctx);
}

TEST(Router, EmptyRuleListHasNoClue) {
  auto r = Router::New(Config{});
  ASSERT_TRUE(r);
  EXPECT_EQ(pick(**r, To("10.0.0.1")), "");
  EXPECT_EQ(pick(**r, To("a.ru")), "");
}

TEST(Router, RuleWithoutConditionsFailsTheRouter) {
  Config c;
  RuleConfig onlyTarget;
  onlyTarget.TargetTag = "direct";
  c.Rules.push_back(onlyTarget);
  auto r = Router::New(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("this rule has no effective fields"), std::string::npos);
  EXPECT_EQ(r.error().GetSeverity(), Severity::Warning);
}

TEST(Router, BrokenDomainEntriesAreLeftOutButTheConditionStays) {
  Config c;
  RuleConfig rule;
  rule.TargetTag = "block";
  rule.Domain.push_back(DomainEntry{MatcherType::Regex, "(bad"});
  c.Rules.push_back(rule);
  auto r = Router::New(c);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(pick(**r, To("bad.test")), "");
  EXPECT_EQ(pick(**r, To("empty___")), "block");
}

TEST(Router, IPRulesNeedUsableEntries) {
  RuleConfig rule;
  rule.TargetTag = "direct";
  rule.Geoip.push_back(GeoIP{"", {CIDR{{1, 2, 3}, 8}, CIDR{{10, 0, 0, 0}, 40}, cidr("10.0.0.0", 8)}, false});
  auto r = Router::New(configOf(rule));
  ASSERT_TRUE(r) << r.error().String();  // the two bad ranges are logged and skipped
  EXPECT_EQ(pick(**r, To("10.9.9.9")), "direct");
  EXPECT_EQ(pick(**r, To("11.0.0.1")), "");
}

TEST(Router, OtherConditions) {
  RuleConfig reversed;
  reversed.TargetTag = "not-private";
  reversed.Geoip.push_back(GeoIP{"", {cidr("10.0.0.0", 8)}, true});
  RuleConfig byPort;
  byPort.TargetTag = "ports";
  byPort.PortList = {{80, 80}, {8000, 8999}};
  byPort.Networks = {net::Network::TCP};
  RuleConfig byInbound;
  byInbound.TargetTag = "from-socks";
  byInbound.InboundTag = {"", "socks-in"};
  RuleConfig byProtocol;
  byProtocol.TargetTag = "web";
  byProtocol.Protocol = {"http", ""};
  RuleConfig bySource;
  bySource.TargetTag = "lan-client";
  bySource.SourceGeoip.push_back(GeoIP{"", {cidr("192.168.0.0", 16)}, false});
  bySource.SourcePortList = {{1000, 2000}};

  struct Case {
    RuleConfig rule;
    TestContext ctx;
    bool want;
  };
  auto with = [](TestContext c, auto&& change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {reversed, To("8.8.8.8"), true},
      {reversed, To("10.0.0.1"), false},
      {reversed, To("name.test"), false},  // no IP to look at
      {byPort, with(To("8.8.8.8"), [](TestContext& c) { c.targetPort = 8080; }), true},
      {byPort, with(To("8.8.8.8"), [](TestContext& c) { c.targetPort = 80; }), true},
      {byPort, To("8.8.8.8"), false},
      {byPort, with(To("8.8.8.8"), [](TestContext& c) { c.targetPort = 80; c.network = net::Network::UDP; }), false},
      {byInbound, with(To("a.test"), [](TestContext& c) { c.inboundTag = "socks-in"; }), true},
      {byInbound, with(To("a.test"), [](TestContext& c) { c.inboundTag = "http-in"; }), false},
      {byInbound, To("a.test"), false},  // an empty tag never matches
      {byProtocol, with(To("a.test"), [](TestContext& c) { c.protocol = "http1"; }), true},
      {byProtocol, with(To("a.test"), [](TestContext& c) { c.protocol = "tls"; }), false},
      {byProtocol, To("a.test"), false},
      {bySource, with(To("a.test"), [](TestContext& c) { c.source = net::ParseAddress("192.168.1.2"); c.sourcePort = 1500; }), true},
      {bySource, with(To("a.test"), [](TestContext& c) { c.source = net::ParseAddress("192.168.1.2"); c.sourcePort = 2500; }), false},
      {bySource, with(To("a.test"), [](TestContext& c) { c.source = net::ParseAddress("10.1.1.2"); c.sourcePort = 1500; }), false},
  };
  for (const auto& c : cases) {
    auto r = Router::New(configOf(c.rule));
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(pick(**r, c.ctx), c.want ? c.rule.TargetTag : "") << c.rule.TargetTag;
  }
}

}  // namespace
}  // namespace tessik::router
