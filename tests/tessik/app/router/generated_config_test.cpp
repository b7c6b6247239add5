// The rules of the configuration the application generates, as the core loads them.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "orvane/xcfg/config_builder.h"
#include "tessik/app/router/from_config.h"
#include "tessik/app/router/router.h"
#include "tessik/infra/conf/loader.h"
#include "test_context.h"

namespace tessik::router {
namespace {

using testing::To;

constexpr std::string_view kLink = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?sni=a.test&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The document through the configuration loader, then its routing settings.
Config rulesOf(const std::string& document) {
  auto loaded = conf::LoadJSONConfig(document);
  EXPECT_TRUE(loaded) << loaded.error().String();
  if (!loaded) return {};
  for (const auto& app : loaded->App) {
    if (const auto* settings = std::get_if<config::RouterConfig>(&app)) {
      auto rules = FromConfig(*settings);
      EXPECT_TRUE(rules) << rules.error().String();
      if (rules) return *rules;
    }
  }
  ADD_FAILURE() << "no routing settings";
  return {};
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
