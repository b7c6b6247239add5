// The API client's own rules: which methods and paths may be sent, which Set-Cookie headers
// change the session, and the 20-second window of the failure log.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvane/api/net_fail_log.h"
#include "orvane/api/request_check.h"
#include "orvane/api/session_cookie.h"

namespace orvane {
namespace {

TEST(RequestRules, OriginOfTheFinishedAddress) {
  const std::string origin = "https://api.orvane.test:8443";
  struct Case {
    std::string path;
    bool same;
  } cases[] = {
      {"/api/user/account", true},
      {"/api/user/devices?x=1", true},
      {"@evil.example/", false},         // would read as user info before another host
      {".evil.example/", false},
      {":1/x", false},                   // the port would change
      {"/%2e%2e/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(origin + c.path, origin), c.same) << c.path;
  EXPECT_FALSE(sameOrigin("http://api.orvane.test:8443/", origin));
  EXPECT_FALSE(sameOrigin("https://API.orvane.test:8443.evil/", origin));
  EXPECT_TRUE(sameOrigin("https://API.orvane.test:8443/", origin));
  EXPECT_TRUE(sameOrigin("https://a.test/", "https://a.test:443"));
  EXPECT_EQ(resolveLocation("https://a.test/x/y", "/z"), "https://a.test/z");
  EXPECT_EQ(resolveLocation("https://a.test/x/y", "https://b.test/"), "https://b.test/");
}

TEST(RequestRules, MethodTokensAndPaths) {
  for (const char* m : {"GET", "POST", "DELETE", "PATCH", "M-SEARCH"}) EXPECT_TRUE(isMethodToken(m)) << m;
  for (const char* m : {"", "GE T", "GET\r\n", "G(ET", "GET/", "ABCDEFGHIJKLMNOPQRSTU"}) EXPECT_FALSE(isMethodToken(m)) << m;
  for (const char* p : {"/", "/api/user/devices?x=1&y=%20", "/terms"}) EXPECT_TRUE(isServicePath(p)) << p;
  for (const char* p : {"", "api", "//host/", "/a b", "/a\tb", "/a\\b", "/a\x7f", "\\/x"}) EXPECT_FALSE(isServicePath(p)) << p;
}

TEST(SessionCookie, WhichHeadersChangeTheSession) {
  struct Case {
    const char* header;
    std::optional<std::string> want;  // nullopt: the session stays as it is
  } cases[] = {
      {"orvane_user_session=abc123; Path=/; HttpOnly; Secure", "abc123"},
      {" orvane_user_session = \"quoted\" ; Path=/", "quoted"},
      {"orvane_user_session=; Path=/", ""},
      {"orvane_user_session=abc; Max-Age=0", ""},
      {"orvane_user_session=abc; max-age=-5", ""},
      {"orvane_user_session=abc; Max-Age=3600", "abc"},
      {"orvane_user_session=abc; Max-Age=soon", "abc"},
      {"orvane_user_session=abc; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "abc"},  // Expires is not looked at
      {"other=1; Path=/", std::nullopt},
      {"orvane_user_session_2=abc", std::nullopt},
      {"Orvane_User_Session=abc", std::nullopt},
      {"orvane_user_session=a\r\nX: y", std::nullopt},  // could not be sent back as a cookie
      {"orvane_user_session=a;b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionFromSetCookie(c.header), c.want) << c.header;
}

TEST(NetFailLog, OneLinePerTwentySecondsWithThePathCut) {
  resetNetFailWindow();
  const int64_t s = 1'000'000'000;
  const int64_t t0 = 1'800'000'000 * s;
  auto line = netFailLine(t0, "GET", "/api/user/devices?secret=1", "GET \"https://x/\": read: connection reset by peer");
  EXPECT_EQ(line, "сеть: GET /api/user/devices — соединение сброшено");
  EXPECT_FALSE(netFailLine(t0 + 2 * s, "GET", "/a", "x"));
  EXPECT_FALSE(netFailLine(t0 + 5 * s, "GET", "/a", "x"));
  EXPECT_FALSE(netFailLine(t0 + 20 * s - 1, "GET", "/a", "x"));
  EXPECT_TRUE(netFailLine(t0 + 20 * s, "POST", "/b", "x"));
  EXPECT_FALSE(netFailLine(t0 + 39 * s, "POST", "/b", "x"));
  EXPECT_EQ(netFailLine(t0 + 40 * s, "POST", "/api/user/login", "connect: connection refused"),
            "сеть: POST /api/user/login — соединение отклонено");
}

TEST(NetFailLog, ConcurrentFailuresLogOnce) {
  resetNetFailWindow();
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (netFailLine(2'000'000'000'000'000'000 + i, "GET", "/x", "EOF")) ++lines;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines.load(), 1);
}

}  // namespace
}  // namespace orvane
