// apiCall against the devstack service over real HTTPS: the session cookie, the result object,
// the request rules, the redirect rule, the tunnel-first path and the failure log.
#include "orvane/api/api_call.h"

#include <gtest/gtest.h>

#include "api_world.h"
#include "orvane/api/net_fail_log.h"
#include "support/connect_proxy.h"
#include "support/failing_peers.h"

namespace orvane::testing {
namespace {

using nlohmann::json;

class ApiCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ds.ok());
    w.control("DELETE", "/__devstack/faults");
    w.control("DELETE", "/__devstack/requests");
    resetNetFailWindow();
    setCoreRunningProbe(nullptr);
    setSession("");
    logStart = w.logText().size();
  }
  // What the program logged since the test began.
  std::string newLog() { return w.logText().substr(logStart); }
  void TearDown() override {
    setCoreRunningProbe(nullptr);
    HttpClient::SetLocalProxyForTest("http://127.0.0.1:10809");
  }

  static void setSession(const std::string& s) {
    std::lock_guard lk(stMu);
    st.Session = s;
    saveState();
  }
  static std::string session() {
    std::lock_guard lk(stMu);
    return st.Session;
  }
  void fault(const json& f) { ASSERT_EQ(w.control("POST", "/__devstack/faults", f.dump()).status, 200); }
  json seen() { return json::parse(w.control("GET", "/__devstack/requests").body)["requests"]; }
  std::string signUp(const std::string& email) {
    json r = apiCall("POST", "/api/user/register",
                     json{{"email", email}, {"password", "correct-horse"}, {"passwordRepeat", "correct-horse"},
                          {"selectedPlan", "m1"}, {"selectedDevices", 1}}
                         .dump());
    EXPECT_EQ(r["status"], 201) << r;
    return session();
  }

  ApiWorld& w = ApiWorld::get();
  size_t logStart = 0;
};

TEST_F(ApiCallTest, SignInKeepsTheSessionAndSignOutForgetsIt) {
  std::string fromRegistration = signUp("sign@example.test");
  EXPECT_FALSE(fromRegistration.empty());
  setSession("");

  json bad = apiCall("POST", "/api/user/login", R"({"email":"sign@example.test","password":"nope-nope-nope"})");
  EXPECT_EQ(bad, (json{{"status", 401}, {"data", {{"error", "invalid_credentials"}}}}));
  EXPECT_EQ(session(), "");

  json in = apiCall("POST", "/api/user/login", R"({"email":"sign@example.test","password":"correct-horse"})");
  EXPECT_EQ(in["status"], 200);
  std::string token = session();
  ASSERT_EQ(token.size(), 48u);
  EXPECT_NE(w.stateText().find("\"" + token + "\""), std::string::npos) << w.stateText();

  json acc = apiCall("GET", "/api/user/account", "");
  EXPECT_EQ(acc["data"]["account"]["email"], "sign@example.test");
  json req = seen().back();
  EXPECT_EQ(req["headers"]["cookie"], "orvane_user_session=" + token);
  EXPECT_EQ(req["headers"]["accept"], "application/json");
  EXPECT_EQ(req["headers"]["origin"], w.ds.origin());
  EXPECT_EQ(req["headers"]["user-agent"], "ORVANE-Windows/1.0.26");

  // The service expires the cookie with Max-Age=0: signed out, and the state file says so.
  json out = apiCall("POST", "/api/user/logout", "{}");
  EXPECT_EQ(out["status"], 200);
  EXPECT_EQ(session(), "");
  EXPECT_EQ(w.stateText().find(token), std::string::npos);
  EXPECT_EQ(seen().back()["headers"]["content-type"], "application/json");

  json after = apiCall("GET", "/api/user/account", "");
  EXPECT_EQ(after, (json{{"status", 401}, {"data", {{"error", "unauthorized"}, {"authenticated", false}}}}));
  EXPECT_FALSE(seen().back()["headers"].contains("cookie"));
}

TEST_F(ApiCallTest, AnEmptyCookieValueSignsOutAndOtherCookiesAreIgnored) {
  setSession("kept-session");
  fault({{"path", "/api/news"}, {"setCookie", "orvane_user_session_old=x; Path=/"}, {"count", 1}});
  apiCall("GET", "/api/news", "");
  EXPECT_EQ(session(), "kept-session");
  fault({{"path", "/api/news"}, {"setCookie", "orvane_user_session=; Path=/; Secure"}, {"count", 1}});
  apiCall("GET", "/api/news", "");
  EXPECT_EQ(session(), "");
}

TEST_F(ApiCallTest, ResultObjectForEachKindOfAnswer) {
  struct Case {
    const char* name;
    json fault;
    json want;
  } cases[] = {
      {"204 with an empty body", {{"status", 204}, {"body", ""}}, {{"status", 204}, {"text", ""}}},
      {"a body that is not JSON",
       {{"status", 200}, {"body", "<html>hi</html>"}, {"contentType", "text/html"}},
       {{"status", 200}, {"text", "<html>hi</html>"}}},
      {"a server error", {{"status", 503}}, {{"status", 503}, {"data", {{"error", "server_error"}}}}},
      {"invalid UTF-8 in a text body",
       {{"status", 200}, {"bodyHex", "6f6b20ff"}, {"contentType", "text/plain"}},
       {{"status", 200}, {"text", "ok \xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json f = c.fault;
    f["path"] = "/api/news";
    f["count"] = 1;
    fault(f);
    EXPECT_EQ(apiCall("GET", "/api/news", ""), c.want);
  }
}

TEST_F(ApiCallTest, BodyIsCutAtFourMebibytes) {
  fault({{"path", "/api/news"}, {"oversize", true}});
  json r = apiCall("GET", "/api/news", "");
  EXPECT_EQ(r["status"], 200);
  ASSERT_TRUE(r.contains("text"));  // the cut JSON no longer parses
  EXPECT_EQ(r["text"].get<std::string>().size(), kApiBodyLimit);
  EXPECT_EQ(newLog().find("сеть:"), std::string::npos);
}

TEST_F(ApiCallTest, BodyOnlyWhenGivenAndNotForGet) {
  apiCall("GET", "/api/news", R"({"ignored":true})");
  json get = seen().back();
  EXPECT_FALSE(get["headers"].contains("content-type"));
  EXPECT_TRUE(!get["headers"].contains("content-length") || get["headers"]["content-length"] == "0");

  apiCall("POST", "/api/user/logout", "");
  json post = seen().back();
  EXPECT_FALSE(post["headers"].contains("content-type"));
  EXPECT_TRUE(!post["headers"].contains("content-length") || post["headers"]["content-length"] == "0");
}

TEST_F(ApiCallTest, RefusesMethodsAndPathsThatCouldLeaveTheService) {
  setSession("secret-session-value");
  struct Case {
    std::string method, path;
  } cases[] = {
      {"GET", "@evil.example/"},
      {"GET", "//evil.example/"},
      {"GET", "api/user/account"},
      {"GET", ""},
      {"GET", "/api/user/account x"},
      {"GET", "/api\\user"},
      {"GET", "/api/user\r\nX-Injected: 1"},
      {"GET", std::string("/api/user/\0account", 18)},
      {"GET", "/\x7f"},
      {"GE T", "/api/news"},
      {"GET\r\nX: y", "/api/news"},
      {"", "/api/news"},
      {"G:ET", "/api/news"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << json(c.path).dump());
    EXPECT_EQ(apiCall(c.method, c.path, ""), (json{{"status", 0}, {"error", "network"}}));
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(newLog().find("сеть:"), std::string::npos);  // a request that cannot be built is not logged
  EXPECT_EQ(apiCall("PATCH", "/api/news?x=1", "")["status"], 401);  // any method token reaches the service
}

TEST_F(ApiCallTest, RedirectsCarryTheCookieOnlyOnTheServiceOrigin) {
  setSession("redirect-session");
  fault({{"path", "/api/news"}, {"location", "/api/user/plans"}, {"count", 1}});
  EXPECT_EQ(apiCall("GET", "/api/news", "")["status"], 200);
  json same = seen().back();
  EXPECT_EQ(same["target"], "/api/user/plans");
  EXPECT_EQ(same["headers"]["cookie"], "orvane_user_session=redirect-session");

  // Another host (the same server under its address): followed, without the cookie.
  std::string other = "https://127.0.0.1:" + std::to_string(w.ds.port()) + "/api/user/plans";
  fault({{"path", "/api/news"}, {"location", other}, {"status", 307}, {"count", 1}});
  EXPECT_EQ(apiCall("GET", "/api/news", "")["status"], 200);
  json foreign = seen().back();
  EXPECT_EQ(foreign["target"], "/api/user/plans");
  EXPECT_EQ(foreign["headers"]["host"], "127.0.0.1:" + std::to_string(w.ds.port()));
  EXPECT_FALSE(foreign["headers"].contains("cookie"));
}

TEST_F(ApiCallTest, TunnelFirstWhileTheCoreRunsThenDirect) {
  setCoreRunningProbe([] { return true; });
  ConnectProxy tunnel;
  HttpClient::SetLocalProxyForTest("http://127.0.0.1:" + std::to_string(tunnel.port()));
  EXPECT_EQ(apiCall("GET", "/api/user/plans", "")["status"], 200);
  EXPECT_EQ(tunnel.tunnels(), 1);

  // An HTTP error through the tunnel is the answer: no second try on the direct path.
  w.control("DELETE", "/__devstack/requests");
  fault({{"path", "/api/user/plans"}, {"status", 503}, {"count", 1}});
  EXPECT_EQ(apiCall("GET", "/api/user/plans", "")["status"], 503);
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(tunnel.tunnels(), 2);

  // The tunnel's listener is down: the direct path answers, nothing is logged.
  HttpClient::SetLocalProxyForTest("http://127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(apiCall("GET", "/api/user/plans", "")["status"], 200);
  EXPECT_EQ(newLog().find("сеть:"), std::string::npos);

  // Without a running core the tunnel is not tried at all.
  setCoreRunningProbe([] { return false; });
  HttpClient::SetLocalProxyForTest("http://127.0.0.1:" + std::to_string(tunnel.port()));
  EXPECT_EQ(apiCall("GET", "/api/user/plans", "")["status"], 200);
  EXPECT_EQ(tunnel.tunnels(), 2);
}

TEST_F(ApiCallTest, FailuresAreLoggedOncePerWindowWithoutQueryOrCookie) {
  setSession("never-logged-session");
  fault({{"path", "/api/user/devices"}, {"reset", true}});
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(apiCall("GET", "/api/user/devices?token=abc", ""), (json{{"status", 0}, {"error", "network"}}));
  std::string log = newLog();
  const std::string line = "сеть: GET /api/user/devices — соединение сброшено\r\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));  // once
  EXPECT_EQ(log.find("token=abc"), std::string::npos);
  EXPECT_EQ(log.find("never-logged-session"), std::string::npos);
  EXPECT_EQ(session(), "never-logged-session");  // a failure is not a sign-out
}

}  // namespace
}  // namespace orvane::testing
