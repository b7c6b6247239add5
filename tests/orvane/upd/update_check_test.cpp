// The update check of the real executable (headless) through its bridge, against the devstack's
// update site over HTTPS: what the page sees in `updateState` for good, newer, equal and broken
// manifests, the throttle, and the network failures.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/app_process.h"
#include "support/devstack_process.h"
#include "support/failing_peers.h"
#include "support/https_fetch.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ds.ok()); }

  void start(std::vector<std::string> extra = {}) {
    // The devstack's settings, each replaced by an item of `extra` of the same name.
    std::vector<std::string> env = extra;
    for (std::string item : {"ORVANE_DEV_SERVICE_ORIGIN=" + ds.origin(), "ORVANE_DEV_EXTRA_CA_FILE=" + ds.caFile(),
                             "ORVANE_DEV_RESOLVE=" + ds.resolve(), "ORVANE_DEV_UPDATE_KEY_FILE=" + ds.updateKeyFile()}) {
      std::string name = item.substr(0, item.find('=') + 1);
      bool given = false;
      for (const auto& e : extra) given = given || e.rfind(name, 0) == 0;
      if (!given) env.push_back(item);
    }
    app = std::make_unique<AppProcess>(env);
    ASSERT_TRUE(app->ok());
  }
  Fetched control(const std::string& method, const std::string& path, const json& body = nullptr) {
    return fetch(method, ds.origin() + path, body.is_null() ? "" : body.dump(), trusting(ds.caFile(), ds.resolve()));
  }
  void publish(const json& body) { ASSERT_EQ(control("POST", "/__devstack/update", body).status, 200); }
  // The manifest requests the devstack has seen.
  std::vector<json> manifestRequests() {
    std::vector<json> out;
    json seen = json::parse(control("GET", "/__devstack/requests").body);
    for (const auto& r : seen["requests"])
      if (r["target"].get<std::string>().rfind("/download/update.json", 0) == 0) out.push_back(r);
    return out;
  }
  // Asks for a check and waits until it has ended (the phase leaves "checking").
  json check(bool force) {
    size_t before = manifestRequests().size();
    app->bridge("updateCheck", json::array({force}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    json s;
    while (std::chrono::steady_clock::now() < until) {
      s = app->bridge("updateState");
      if (s["phase"] != "checking" && manifestRequests().size() > before) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no check ended: " << s;
    return s;
  }

  DevstackProcess ds;
  std::unique_ptr<AppProcess> app;
};

TEST_F(UpdateCheckTest, NewerEqualAndNoBuild) {
  start();
  json idle = app->bridge("updateState");
  EXPECT_EQ(idle, (json{{"phase", "idle"}, {"error", ""}, {"done", 0}, {"total", 0}, {"current", "1.0.26"},
                        {"checkedAt", 0}}));

  publish({{"windows", {{"version", "1.0.100"}, {"notes", "Быстрее и надёжнее"}, {"size", 12345678}}}});
  json s = check(true);
  EXPECT_EQ(s["phase"], "available");
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["version"], "1.0.100");
  EXPECT_EQ(s["notes"], "Быстрее и надёжнее");
  EXPECT_EQ(s["size"], 12345678);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(s["checkedAt"].get<int64_t>(), now, 5);
  // The request carries the cache-buster and asks caches not to answer.
  json req = manifestRequests().back();
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["target"].get<std::string>().rfind("/download/update.json?t=", 0), 0u) << req;
  EXPECT_EQ(req["headers"]["cache-control"], "no-cache");

  publish({{"windows", {{"version", "1.0.26.0"}}}});
  s = check(true);
  EXPECT_EQ(s["phase"], "none");
  EXPECT_FALSE(s.contains("version")) << s;

  // A newer build only for the other platform is no update here.
  publish({{"android", {{"version", "9.0"}}}});
  s = check(true);
  EXPECT_EQ(s["phase"], "none");
  EXPECT_FALSE(s.contains("version")) << s;
}

TEST_F(UpdateCheckTest, RejectedManifestsGiveTheirCodesAndALogLine) {
  start();
  const std::string base = ds.origin() + "/download/";
  struct Case {
    const char* name;
    json publish;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"signed with another key", {{"windows", {{"version", "1.0.27"}}}, {"signWith", "other"}}, "bad_signature"},
      {"sig not base64", {{"windows", {{"version", "1.0.27"}}}, {"sig", "not base64!"}}, "bad_signature"},
      {"other app id", {{"app", "ru.other"}, {"windows", {{"version", "1.0.27"}}}}, "bad_manifest"},
      {"two dots after the base", {{"windows", {{"url", base + "x/../../evil.zip"}}}}, "bad_url"},
      {"url outside the base", {{"windows", {{"url", "https://evil.test/download/Orvane.zip"}}}}, "bad_url"},
      {"size 0", {{"windows", {{"size", 0}}}}, "bad_manifest"},
      {"size over 200 MiB", {{"windows", {{"size", 209715201}}}}, "bad_manifest"},
      {"sha256 short", {{"windows", {{"sha256", "abc"}}}}, "bad_manifest"},
      {"version not a number", {{"windows", {{"version", "1.0.b"}}}}, "bad_manifest"},
      {"bad android entry", {{"windows", {{"version", "1.0.27"}}}, {"android", {{"size", "big"}}}}, "bad_manifest"},
      {"payload not JSON", {{"payload", "maintenance"}}, "bad_manifest"},
      {"envelope not JSON", {{"envelope", "<html>502 Bad Gateway</html>"}}, "bad_manifest"},
      {"envelope without sig", {{"envelope", R"({"payload":"{}"})"}}, "bad_manifest"},
      // Only the first 64 KiB are read: a longer, well-signed manifest is cut and no longer parses.
      {"longer than 64 KiB", {{"windows", {{"version", "1.0.27"}, {"notes", std::string(70000, 'n')}}}}, "bad_manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.publish);
    json s = check(true);
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["error"], c.code);
    EXPECT_EQ(s["checkedAt"], 0);
    EXPECT_NE(app->logText().find(std::string("обновление: манифест отвергнут (") + c.code + ")\r\n"),
              std::string::npos);
  }
  // A good manifest after all of them.
  publish({{"windows", {{"version", "1.0.27"}}}});
  EXPECT_EQ(check(true)["phase"], "available");
}

TEST_F(UpdateCheckTest, ABuildWithAnotherKeyRefusesTheSite) {
  // The key of a devstack that this build does not trust.
  DevstackProcess stranger;
  ASSERT_TRUE(stranger.ok());
  start({"ORVANE_DEV_UPDATE_KEY_FILE=" + stranger.updateKeyFile()});
  publish({{"windows", {{"version", "1.0.27"}}}});
  json s = check(true);
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "bad_signature");
}

TEST_F(UpdateCheckTest, ThrottleAndForce) {
  start();
  EXPECT_EQ(check(false)["phase"], "none");
  size_t seen = manifestRequests().size();
  publish({{"windows", {{"version", "1.0.27"}}}});

  // Within 60 s of a successful check an unforced check does nothing.
  app->bridge("updateCheck", json::array({false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(manifestRequests().size(), seen);
  EXPECT_EQ(app->bridge("updateState")["phase"], "none");

  // Forced, it runs.
  EXPECT_EQ(check(true)["phase"], "available");

  // After a failed check an unforced check runs at once, and the entry found before is kept.
  control("POST", "/__devstack/faults", {{"path", "/download/update.json"}, {"status", 503}, {"count", 1}});
  json failed = check(true);
  EXPECT_EQ(failed["phase"], "error");
  EXPECT_EQ(failed["error"], "network");
  EXPECT_EQ(failed["version"], "1.0.27");
  EXPECT_EQ(check(false)["phase"], "available");
}

TEST_F(UpdateCheckTest, NetworkFailures) {
  start();
  struct Case {
    const char* name;
    json fault;
  };
  const std::vector<Case> cases = {
      {"404", {{"path", "/download/update.json"}, {"status", 404}, {"count", 1}}},
      {"redirect to a missing file", {{"path", "/download/update.json"}, {"location", "/download/nothing.json"}, {"count", 1}}},
      {"connection reset", {{"path", "/download/update.json"}, {"reset", true}, {"count", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control("POST", "/__devstack/faults", c.fault);
    json s = check(true);
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["error"], "network");
  }
  // None of these is a rejected manifest.
  EXPECT_EQ(app->logText().find("манифест отвергнут"), std::string::npos);
}

TEST_F(UpdateCheckTest, NothingListensAtTheService) {
  uint16_t port = closedPort();
  start({"ORVANE_DEV_SERVICE_ORIGIN=https://api.orvane.test:" + std::to_string(port),
         "ORVANE_DEV_RESOLVE=api.orvane.test:" + std::to_string(port) + ":127.0.0.1"});
  app->bridge("updateCheck", json::array({false}));
  json s;
  for (int i = 0; i < 200; ++i) {
    s = app->bridge("updateState");
    if (s["phase"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "network");
}

}  // namespace
}  // namespace orvane::testing
