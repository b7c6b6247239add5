// Every document the builder produces must load in the core: with and without the national
// rule, with the statistics members, and with the tunnel replaced by the helper's SOCKS outbound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/xcfg/config_builder.h"
#include "tessik/infra/conf/loader.h"

namespace orvane::xcfg {
namespace {

using Json = nlohmann::json;

constexpr const char* kLinks[] = {
    "vless://0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d@nl1.example.test:8443?type=tcp&security=reality"
    "&sni=www.site.test&fp=firefox&pbk=u7Xq2n9AsK3pW0eLrT5yVbN1cZ4hG8dJfM6oQiE2xYw&sid=6ba85179e30d4fc2"
    "&flow=zelt-mork-vision#NL",
    "vless://0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d@[2001:db8::1]?sni=a.test&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
    "vless://short-id@10.0.0.1:1?sni=a.test&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&fp=hellochrome_120&sid=",
};

std::string load(const std::string& doc) {
  auto r = tessik::conf::LoadConfig("json", std::string_view(doc));
  return r ? std::string() : r.error().String();
}

TEST(GeneratedConfig, LoadsInTheCore) {
  for (const char* link : kLinks) {
    for (bool allTraffic : {true, false}) {
      SCOPED_TRACE(std::string(link) + (allTraffic ? " all" : " some"));
      auto built = BuildFor(link, allTraffic, 10808, 10809, "orvane.test");
      ASSERT_FALSE(built.error);
      EXPECT_EQ(load(built.document), "");
      std::string stats = withStats(built.document);
      EXPECT_EQ(load(stats), "");
      auto r = tessik::conf::LoadConfig("json", std::string_view(stats));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->App.size(), 7u);  // log, dispatcher, two managers, stats, router, policy
      EXPECT_EQ(std::get<tessik::config::RouterConfig>(r->App[5]).Rule.size(), allTraffic ? 2u : 3u);

      Json doc = Json::parse(stats);
      doc["outbounds"][0] = Json{{"tag", "proxy"},
                                 {"protocol", "socks"},
                                 {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", 10818}}})}}}};
      EXPECT_EQ(load(doc.dump()), "");
    }
  }
}

TEST(GeneratedConfig, ValuesPassedThroughAreJudgedByTheLoader) {
  struct Case {
    const char* query;
    const char* want;  // part of the loader's message
  } cases[] = {
      {"type=ws", "Config: unknown transport protocol: ws"},
      {"fp=netscape", "unknown \"fingerprint\": netscape"},
      {"pbk=short", "invalid \"password\": short"},
      {"flow=other", "\"flow\" doesn't support \"other\""},
      {"sid=xyz", "invalid \"shortId\": xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string link = std::string("vless://u@h.test?sni=s.test&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&") + c.query;
    if (std::string(c.query).rfind("pbk=", 0) == 0) link = std::string("vless://u@h.test?sni=s.test&") + c.query;
    auto built = BuildFor(link, true, 10808, 10809, "orvane.test");
    ASSERT_FALSE(built.error);
    EXPECT_NE(load(built.document).find(c.want), std::string::npos) << load(built.document);
  }
}

}  // namespace
}  // namespace orvane::xcfg
