// The UI server of the real executable: the page with token and shim, static files, the
// bridge's checks, and requests for any Host but our own refused.
#include <regex>

#include <gtest/gtest.h>

#include "app_harness.h"

namespace orvane::testing {
namespace {

class UiServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new World;
    app_ = new AppRun(*world_, {});
    ASSERT_NE(app_->waitAddress(), "");
    token_ = app_->pageToken();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(app_->terminate(), 0);
    delete app_;
    delete world_;
  }
  static World* world_;
  static AppRun* app_;
  static std::string token_;
};
World* UiServerTest::world_;
AppRun* UiServerTest::app_;
std::string UiServerTest::token_;

TEST_F(UiServerTest, PageCarriesTokenAndShimBeforeAppJs) {
  EXPECT_TRUE(std::regex_match(app_->address, std::regex(R"(http://127\.0\.0\.1:\d+/)"))) << app_->address;
  ASSERT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{32}"))) << token_;
  for (const char* path : {"/", "/index.html"}) {
    HttpResponse r = app_->get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    std::string shim = readAll(ORVANE_SOURCE_DIR "/src/orvane/ui/win-shim.js");
    std::string injected = "<script>window.__OV_TOKEN=\"" + token_ + "\";</script><script>" + shim +
                           "</script><script src=\"app.js\"></script>";
    EXPECT_NE(r.body.find(injected), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<script src=\"app.js\"></script>"), r.body.find(injected) + injected.size() - 30);
  }
}

TEST_F(UiServerTest, StaticFilesAreNeverCached) {
  HttpResponse js = app_->get("/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(header(js, "Cache-Control"), "no-store");
  EXPECT_EQ(header(js, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, readAll(ORVANE_SOURCE_DIR "/src/orvane/ui/app.js"));
  EXPECT_EQ(app_->get("/win-shim.js?v=1").status, 200);
  for (const char* path : {"/missing.js", "/../CMakeLists.txt", "/%2e%2e/state.json", "/bridge"}) {
    HttpResponse r = app_->get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << path;
  }
}

TEST_F(UiServerTest, BridgeRefusesWithoutTokenOrPost) {
  struct Case {
    const char* name;
    std::string method, token;
  } cases[] = {
      {"no token", "POST", ""},
      {"wrong token", "POST", std::string(32, '0')},
      {"token prefix", "POST", token_.substr(0, 31)},
      {"GET with token", "GET", token_},
      {"PUT with token", "PUT", token_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.token.empty()) headers.emplace_back("X-OV-Token", c.token);
    HttpResponse r = app_->http(c.method, "/bridge/version", "[]", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden");
  }
  HttpResponse ok = app_->bridge("version", "[]", token_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  EXPECT_EQ(ok.body, "{\"r\":\"1.0.26\"}\n");
}

TEST_F(UiServerTest, ForeignHostIsRefused) {
  std::string port = app_->hostPort.substr(app_->hostPort.find(':') + 1);
  for (std::string host : std::vector<std::string>{"evil.example:" + port, "localhost:" + port, "127.0.0.1", "127.0.0.1:1"}) {
    SCOPED_TRACE(host);
    HttpResponse page = app_->get("/", {{"Host", host}});
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body.find(token_), std::string::npos);
    HttpResponse call = app_->http("POST", "/bridge/set", R"(["k","v"])", {{"Host", host}, {"X-OV-Token", token_}});
    EXPECT_EQ(call.status, 403);
  }
  EXPECT_EQ(app_->bridge("get", R"(["k","unset"])", token_).body, "{\"r\":\"unset\"}\n");
}

TEST_F(UiServerTest, BridgeArgumentRules) {
  struct Case {
    const char* command;
    std::string body, answer;
  } cases[] = {
      {"get", R"(["node"])", R"({"r":""})"},
      {"get", R"(["node","x"])", R"({"r":"x"})"},
      {"get", R"(["traffic"])", R"({"r":""})"},
      {"getBool", R"(["killSwitch",1])", R"({"r":false})"},
      {"getBool", R"(["killSwitch",true])", R"({"r":true})"},
      {"set", "not json at all", R"({"r":null})"},
      {"get", R"(["","d"])", R"({"r":""})"},
      {"set", R"(["html","<script>&"])", R"({"r":null})"},
      {"get", R"(["html"])", R"({"r":"\u003cscript\u003e\u0026"})"},
      {"noSuchCommand", "[]", R"({"r":null})"},
      {"vpnState", "[]", R"({"r":{"detail":"","error":"","exitIp":"","notice":"","since":0,"state":"off"}})"},
      {"hasSession", "[]", R"({"r":false})"},
      {"platform", "[]", R"({"r":"windows"})"},
      {"open", R"(["http://example.org/"])", R"({"r":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    HttpResponse r = app_->bridge(c.command, c.body, token_);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer + "\n");
  }
  // A body past 1 MiB yields no arguments at all: set stores "" under "".
  std::string big = "[\"big\",\"" + std::string(1048576, 'a') + "\"]";
  EXPECT_EQ(app_->bridge("set", big, token_).body, "{\"r\":null}\n");
  EXPECT_EQ(app_->bridge("get", R"(["big","absent"])", token_).body, "{\"r\":\"absent\"}\n");
}

TEST_F(UiServerTest, ManyConnectionsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::string key = "k" + std::to_string(i);
      app_->bridge("set", "[\"" + key + "\",\"v\"]", token_);
      if (app_->bridge("get", "[\"" + key + "\"]", token_).body == "{\"r\":\"v\"}\n") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
}

}  // namespace
}  // namespace orvane::testing
