// The bridge command `api` of the real executable (headless) against the devstack service, the
// way the page uses it: sign-in and hasSession, sign-out, the result objects, the failure log.
#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/devstack_process.h"
#include "support/https_fetch.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

class ApiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ds.ok());
    app = std::make_unique<AppProcess>(std::vector<std::string>{
        "ORVANE_DEV_SERVICE_ORIGIN=" + ds.origin(),
        "ORVANE_DEV_EXTRA_CA_FILE=" + ds.caFile(),
        "ORVANE_DEV_RESOLVE=" + ds.resolve(),
    });
    ASSERT_TRUE(app->ok());
  }
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    return app->bridge("api", json::array({method, path, body}));
  }
  void control(const std::string& method, const std::string& path, const json& body = nullptr) {
    fetch(method, ds.origin() + path, body.is_null() ? "" : body.dump(), trusting(ds.caFile(), ds.resolve()));
  }

  DevstackProcess ds;
  std::unique_ptr<AppProcess> app;
};

TEST_F(ApiBridgeTest, SignInSetsTheSessionAndMaxAgeZeroSignsOut) {
  control("POST", "/__devstack/users", {{"email", "page@example.test"}, {"password", "correct-horse"}});
  EXPECT_EQ(app->bridge("hasSession"), false);
  json in = api("POST", "/api/user/login", R"({"email":"page@example.test","password":"correct-horse"})");
  EXPECT_EQ(in["status"], 200);
  EXPECT_EQ(in["data"]["ok"], true);
  EXPECT_EQ(app->bridge("hasSession"), true);
  EXPECT_EQ(api("GET", "/api/user/account")["data"]["account"]["email"], "page@example.test");

  EXPECT_EQ(api("POST", "/api/user/logout", "{}")["status"], 200);
  EXPECT_EQ(app->bridge("hasSession"), false);
  EXPECT_EQ(api("GET", "/api/user/account"),
            (json{{"status", 401}, {"data", {{"error", "unauthorized"}, {"authenticated", false}}}}));
}

TEST_F(ApiBridgeTest, ResultObjectsThroughTheBridge) {
  control("POST", "/__devstack/faults", {{"path", "/api/news"}, {"status", 204}, {"body", ""}, {"count", 1}});
  EXPECT_EQ(api("GET", "/api/news"), (json{{"status", 204}, {"text", ""}}));
  // The legal pages arrive as text, with the markup intact through the envelope's escaping.
  json terms = api("GET", "/terms");
  EXPECT_EQ(terms["status"], 200);
  EXPECT_NE(terms["text"].get<std::string>().find("<h2>1. Общие положения</h2>"), std::string::npos);
  // The page's own arguments: a path that leaves the service is not sent.
  EXPECT_EQ(api("GET", "@evil.example/"), (json{{"status", 0}, {"error", "network"}}));
  EXPECT_EQ(app->bridge("api", json::array({"GET"})), (json{{"status", 0}, {"error", "network"}}));
}

TEST_F(ApiBridgeTest, TransportFailuresAreLoggedOncePerWindow) {
  control("POST", "/__devstack/faults", {{"path", "/api/user/devices"}, {"reset", true}});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(api("GET", "/api/user/devices?id=7"), (json{{"status", 0}, {"error", "network"}}));
  std::string log = app->logText();
  const std::string line = "сеть: GET /api/user/devices — соединение сброшено\r\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_EQ(log.find("id=7"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
