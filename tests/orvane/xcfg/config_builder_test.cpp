// The generated core configuration: golden document, defaults, rule sets and the statistics additions.
#include "orvane/xcfg/config_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orvane::xcfg {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSample =
    "vless://0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d@nl1.example.test:8443?type=tcp&security=reality"
    "&sni=www.site.test&fp=firefox&pbk=u7Xq2n9AsK3pW0eLrT5yVbN1cZ4hG8dJfM6oQiE2xYw&sid=6ba85179e30d4fc2"
    "&flow=zelt-mork-vision#Netherlands";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json built(const std::string& link, bool allTraffic = true) {
  auto r = BuildFor(link, allTraffic, 10808, 10809, "orvane.test");
  EXPECT_FALSE(r.error) << link;
  return Json::parse(r.document);
}

TEST(ConfigBuilder, SampleLinkMatchesGoldenDocument) {
  auto r = BuildFor(kSample, false, 10808, 10809, "orvane.test");
  ASSERT_FALSE(r.error);
  std::string golden = readFile(ORVANE_TEST_DATA_DIR "/sample_link_config.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(r.document, Json::parse(golden).dump());
}

TEST(ConfigBuilder, DefaultsForAMinimalLink) {
  Json doc = built("vless://id@h.test?sni=s.test&pbk=key");
  const Json& proxy = doc["outbounds"][0];
  const Json& server = proxy["settings"]["vnext"][0];
  EXPECT_EQ(server["address"], "h.test");
  EXPECT_EQ(server["port"], 443);
  EXPECT_EQ(server["users"][0]["flow"], "zelt-mork-vision");
  EXPECT_EQ(server["users"][0]["encryption"], "none");
  EXPECT_EQ(proxy["streamSettings"]["network"], "tcp");
  EXPECT_EQ(proxy["streamSettings"]["realitySettings"]["fingerprint"], "chrome");
  EXPECT_EQ(proxy["streamSettings"]["realitySettings"]["shortId"], "");
}

TEST(ConfigBuilder, EmptyValuesTakeTheDefault) {
  Json doc = built("vless://id@h.test?sni=s.test&pbk=key&type=&fp=&flow=&sid=");
  const Json& proxy = doc["outbounds"][0];
  EXPECT_EQ(proxy["streamSettings"]["network"], "tcp");
  EXPECT_EQ(proxy["streamSettings"]["realitySettings"]["fingerprint"], "chrome");
  EXPECT_EQ(proxy["settings"]["vnext"][0]["users"][0]["flow"], "zelt-mork-vision");
}

TEST(ConfigBuilder, ValuesThatTheCoreJudgesArePassedThrough) {
  Json doc = built("vless://id@h.test?sni=s.test&pbk=key&type=ws&fp=Safari&flow=other");
  const Json& proxy = doc["outbounds"][0];
  EXPECT_EQ(proxy["streamSettings"]["network"], "ws");
  EXPECT_EQ(proxy["streamSettings"]["realitySettings"]["fingerprint"], "Safari");
  EXPECT_EQ(proxy["settings"]["vnext"][0]["users"][0]["flow"], "other");
}

TEST(ConfigBuilder, Ipv6HostIsWrittenWithoutBrackets) {
  const char* link = "vless://id@[2001:db8::1]:8443?sni=s.test&pbk=key";
  EXPECT_EQ(Server(link).address, "[2001:db8::1]:8443");
  Json doc = built(link);
  EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["address"], "2001:db8::1");
  EXPECT_EQ(doc["outbounds"][0]["settings"]["vnext"][0]["port"], 8443);
}

TEST(ConfigBuilder, NationalRuleOnlyWithoutAllTraffic) {
  const char* link = "vless://id@h.test?sni=s.test&pbk=key";
  Json all = built(link, true);
  ASSERT_EQ(all["routing"]["rules"].size(), 2u);
  EXPECT_EQ(all["routing"]["rules"][1]["domain"][0], "domain:orvane.test");
  EXPECT_EQ(all["routing"]["rules"][1]["outboundTag"], "proxy");
  Json some = built(link, false);
  ASSERT_EQ(some["routing"]["rules"].size(), 3u);
  EXPECT_EQ(some["routing"]["rules"][2]["domain"],
            Json::array({"domain:ru", "domain:su", "domain:xn--p1ai", "domain:xn--d1acj3b"}));
  EXPECT_EQ(some["routing"]["rules"][2]["outboundTag"], "direct");
}

TEST(ConfigBuilder, BadLinks) {
  const char* cases[] = {
      "vless://id@h.test?sni=s.test",         // no pbk
      "vless://id@h.test?sni=s.test&pbk=",    // empty pbk
      "vless://id@h.test?pbk=key",            // no sni
      "vless://@h.test?sni=s.test&pbk=key",   // empty user name
      "vless://h.test?sni=s.test&pbk=key",    // no user part
      "vless://id@h.test:65536?sni=s&pbk=k",  // port out of range
      "vless://id@env%3AX?sni=s&pbk=k",       // not a host name
  };
  for (const char* link : cases) {
    SCOPED_TRACE(link);
    auto r = BuildFor(link, true, 10808, 10809, "orvane.test");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "bad_link");
    EXPECT_TRUE(r.document.empty());
  }
  // Missing pbk fails the build but not the dial address.
  EXPECT_FALSE(Server("vless://id@h.test?sni=s.test").error);
}

TEST(ConfigBuilder, ServiceDomainIsTheOriginHost) {
  EXPECT_EQ(ServiceDomain("https://api.orvane.test"), "api.orvane.test");
  EXPECT_EQ(ServiceDomain("https://orvane.example:8443/"), "orvane.example");
  EXPECT_EQ(ServiceDomain("https://[::1]:9"), "::1");
}

TEST(WithStats, AddsCountersAndKeepsPolicyLevels) {
  Json doc = Json::parse(withStats(R"({"stats":{"x":1},"policy":{"levels":{"0":{"handshake":4}}}})"));
  EXPECT_EQ(doc["stats"], Json::object());
  EXPECT_EQ(doc["policy"]["levels"]["0"]["handshake"], 4);
  EXPECT_EQ(doc["policy"]["system"]["statsOutboundUplink"], true);
  EXPECT_EQ(doc["policy"]["system"]["statsOutboundDownlink"], true);
}

TEST(WithStats, ReplacesNonObjectPolicyAndKeepsSystemMembers) {
  Json a = Json::parse(withStats(R"({"policy":5})"));
  EXPECT_EQ(a["policy"]["system"]["statsOutboundUplink"], true);
  Json b = Json::parse(withStats(R"({"policy":{"system":[1]}})"));
  EXPECT_EQ(b["policy"]["system"]["statsOutboundDownlink"], true);
  Json c = Json::parse(withStats(R"({"policy":{"system":{"statsInboundUplink":true}}})"));
  EXPECT_EQ(c["policy"]["system"]["statsInboundUplink"], true);
  EXPECT_EQ(c["policy"]["system"]["statsOutboundUplink"], true);
}

TEST(WithStats, NonObjectInputComesBackUnchanged) {
  for (const char* in : {"not json", "[1,2]", "", "{\"a\":1} trailing", "\"text\"", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(withStats(in), in);
  }
}

}  // namespace
}  // namespace orvane::xcfg
