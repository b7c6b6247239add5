// Connection control through the real executable's bridge, against the devstack: the failure
// codes a connect can end with, the kill switch, a taken local port, and a disconnect or exit
// while the tunnel is being verified.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/connection_world.h"
#include "support/app_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

ConnectionWorld& world() { return sharedConnectionWorld(); }

// How long a connect may take to end.
constexpr auto kSettle = 40s;

// The user's own proxy, in force before any connect.
platform::InternetSettingsValues userProxy() {
  platform::InternetSettingsValues v;
  v.ProxyEnable = 1;
  v.ProxyServer = "10.0.0.5:3128";
  v.ProxyOverride = "intranet;<local>";
  return v;
}

void putUserProxy(const AppProcess& app) {
  std::string error;
  ASSERT_TRUE(platform::WriteInternetSettings(app.dataDir(), userProxy(), &error)) << error;
}

void expectUserProxy(const std::string& dataDir) {
  auto v = proxySettings(dataDir);
  EXPECT_EQ(v.ProxyEnable, 1u);
  EXPECT_EQ(v.ProxyServer, "10.0.0.5:3128");
  EXPECT_EQ(v.ProxyOverride, "intranet;<local>");
}

// What curl fetches through the local HTTP proxy: the status line's code and the body.
struct Curled {
  int exit = -1;
  std::string out;
};
Curled curlThroughProxy(const ConnectionWorld& w, const std::string& url) {
  std::string cmd = "curl -sS --max-time 20 -x http://127.0.0.1:10809 --cacert '" + w.ds.caFile() + "' '" + url + "' 2>&1";
  Curled r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// "down,up,ms" of the running core as numbers.
std::vector<int64_t> traffic(AppProcess& app) {
  std::string t = app.bridge("get", Json::array({"traffic", ""}));
  std::vector<int64_t> out;
  for (size_t pos = 0; pos <= t.size() && !t.empty();) {
    size_t comma = t.find(',', pos);
    if (comma == std::string::npos) comma = t.size();
    out.push_back(std::stoll(t.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return out;
}

TEST(ConnectionApp, OnCarriesTheSystemProxyThroughTheTunnelAndStopGivesTheSettingsBack) {
  ConnectionWorld& w = world();
  ASSERT_TRUE(w.ds.ok());
  const std::string email = "on.path@example.test";
  const std::string link = w.accessLink(email, "nl");
  ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  putUserProxy(app);

  app.bridge("vpnStart", Json::array({link}));
  Json s = settle(app, kSettle);
  ASSERT_EQ(s.value("state", ""), "on") << s.dump() << app.logText();
  EXPECT_EQ(s.value("error", ""), "");
  EXPECT_EQ(s.value("detail", ""), "");
  EXPECT_EQ(s.value("exitIp", ""), "127.0.0.1 (NL)");
  EXPECT_GT(s.value("since", int64_t(0)), 0);
  auto on = proxySettings(app.dataDir());
  EXPECT_EQ(on.ProxyEnable, 1u);
  EXPECT_EQ(on.ProxyServer, "127.0.0.1:10809");
  EXPECT_NE(app.logText().find("подключение: установлено, сервер 127.0.0.1:"), std::string::npos) << app.logText();

  // A program that follows the system proxy reaches a site of the test world through the tunnel;
  // the counters move by at least the page.
  auto before = traffic(app);
  ASSERT_EQ(before.size(), 3u);
  Curled page = curlThroughProxy(w, w.url("home.orvane.test", "/"));
  EXPECT_EQ(page.exit, 0) << page.out;
  EXPECT_FALSE(page.out.empty());
  auto after = traffic(app);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_GE(after[0], before[0] + int64_t(page.out.size()));
  EXPECT_GT(after[1], before[1]);

  app.bridge("vpnStop");
  ASSERT_TRUE(within(5s, [&] { return app.bridge("vpnState").value("state", "") == "off"; }));
  expectUserProxy(app.dataDir());
  EXPECT_EQ(app.bridge("get", Json::array({"traffic", ""})), "");
  EXPECT_NE(curlThroughProxy(w, w.url("home.orvane.test", "/")).exit, 0) << "nothing listens once off";

  // Connected again, the program ending (the window closed) gives the settings back first.
  app.bridge("vpnStart", Json::array({link}));
  ASSERT_EQ(settle(app, kSettle).value("state", ""), "on");
  std::string dataDir = app.dataDir();
  EXPECT_EQ(app.terminate(), 0);
  expectUserProxy(dataDir);
}

// The watch: a running tunnel that stops carrying traffic turns "degraded" after three failed
// checks (20 s, then 5 s apart) with the direct path's verdict, and "on" again at the first good
// one; the proxy settings stay on the tunnel throughout.
TEST(ConnectionApp, TheWatchTurnsDegradedWhenTheTunnelStopsCarryingAndOnWhenItIsBack) {
  ConnectionWorld& w = world();
  const std::string email = "watched@example.test";
  const std::string link = w.accessLink(email, "de");
  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  app.bridge("vpnStart", Json::array({link}));
  ASSERT_EQ(settle(app, kSettle).value("state", ""), "on") << app.logText();

  ASSERT_TRUE(w.letThrough(email, false));
  Json s;
  auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(within(90s, [&] { return (s = app.bridge("vpnState")).value("state", "") == "degraded"; }))
      << s.dump() << app.logText();
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 10s) << "three checks, two 5 s pauses between them";
  EXPECT_EQ(s.value("error", ""), "no_traffic");
  EXPECT_EQ(proxySettings(app.dataDir()).ProxyServer, "127.0.0.1:10809");
  EXPECT_NE(app.logText().find("связь: через VPN не проходит ("), std::string::npos) << app.logText();

  ASSERT_TRUE(w.letThrough(email, true));
  ASSERT_TRUE(within(30s, [&] { return (s = app.bridge("vpnState")).value("state", "") == "on"; }))
      << s.dump() << app.logText();
  EXPECT_EQ(s.value("error", ""), "");
  EXPECT_NE(app.logText().find("связь: через VPN снова идёт трафик"), std::string::npos) << app.logText();
}

TEST(ConnectionApp, FailedConnectsEndInTheirCodeAndLeaveTheUserSettings) {
  ConnectionWorld& w = world();
  ASSERT_TRUE(w.ds.ok());
  std::string placeholder = w.notATunnelAddress();
  struct Case {
    std::string name, link;
    std::vector<std::string> direct;
    std::string code;
  } cases[] = {
      {"no user part", "vless://" + placeholder + "?pbk=AAAA&sni=a.test", w.directWorks(), "bad_link"},
      {"no pbk", "vless://0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01@" + placeholder + "?sni=a.test", w.directWorks(),
       "core_start_failed"},
      {"server down, internet up", w.closedLink(), w.directWorks(), "server_unreachable"},
      {"server down, only a domestic site", w.closedLink(), w.onlyHomeWorks(), "whitelist"},
      {"server down, nothing", w.closedLink(), w.nothingWorks(), "no_internet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProcess app(w.env(c.direct));
    ASSERT_TRUE(app.ok());
    putUserProxy(app);
    app.bridge("vpnStart", Json::array({c.link}));
    Json s = settle(app, kSettle);
    EXPECT_EQ(s.value("state", ""), "error") << s.dump();
    EXPECT_EQ(s.value("error", ""), c.code) << s.dump();
    EXPECT_EQ(app.bridge("get", Json::array({"traffic", "x"})), "");
    expectUserProxy(app.dataDir());
    EXPECT_NE(app.logText().find("подключение: ошибка " + c.code), std::string::npos) << app.logText();
  }
}

TEST(ConnectionApp, KillSwitchHoldsTheLocalPortAndClosingTheWindowGivesTheSettingsBack) {
  ConnectionWorld& w = world();
  struct Case {
    std::string name, link, code;
  } cases[] = {
      {"bad link", "vless://nouser.test:443", "bad_link"},
      {"tunnel server gone", w.closedLink(), "server_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProcess app(w.env(w.directWorks()));
    ASSERT_TRUE(app.ok());
    putUserProxy(app);
    app.bridge("setBool", Json::array({"killSwitch", true}));
    app.bridge("vpnStart", Json::array({c.link}));
    Json s = settle(app, kSettle);
    EXPECT_EQ(s.value("state", ""), "blocked") << s.dump();
    EXPECT_EQ(s.value("error", ""), c.code);
    auto held = proxySettings(app.dataDir());
    EXPECT_EQ(held.ProxyEnable, 1u);
    EXPECT_EQ(held.ProxyServer, "127.0.0.1:10809");
    EXPECT_NE(curlThroughProxy(w, w.url("home.orvane.test", "/")).exit, 0) << "proxied traffic fails";

    std::string dataDir = app.dataDir();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    expectUserProxy(dataDir);
  }
}

TEST(ConnectionApp, ATakenLocalPortIsPortBusyAndTheNextAttemptStartsOnceItIsFree) {
  ConnectionWorld& w = world();
  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  putUserProxy(app);
  for (int port : {10808, 10809}) {
    SCOPED_TRACE(port);
    HeldPort other(port);
    ASSERT_TRUE(other.ok());
    app.bridge("vpnStop");
    ASSERT_TRUE(within(5s, [&] { return app.bridge("vpnState").value("state", "") == "off"; }));
    app.bridge("vpnStart", Json::array({w.placeholderLink()}));
    Json s = settle(app, kSettle);
    EXPECT_EQ(s.value("state", ""), "error") << s.dump();
    EXPECT_EQ(s.value("error", ""), "port_busy") << s.dump();
    EXPECT_EQ(app.bridge("get", Json::array({"traffic", ""})), "");
  }
  // Both ports free again: this time the core starts and verification begins (the placeholder
  // is no tunnel, so it would go on failing for a minute); its counters show while it runs.
  app.bridge("vpnStart", Json::array({w.placeholderLink()}));
  Json s;
  ASSERT_TRUE(within(30s, [&] {
    s = app.bridge("vpnState");
    std::string d = s.value("detail", "");
    return !d.empty() && d != "Подключаемся к серверу…";
  })) << s.dump();
  EXPECT_EQ(s.value("state", ""), "connecting");
  std::string traffic = app.bridge("get", Json::array({"traffic", ""}));
  EXPECT_EQ(traffic.rfind("0,0,", 0), 0u) << traffic;

  // A disconnect now is "off" at once, and the connect task leaves it so.
  auto asked = std::chrono::steady_clock::now();
  app.bridge("vpnStop");
  ASSERT_TRUE(within(3s, [&] { return app.bridge("vpnState").value("state", "") == "off"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  std::this_thread::sleep_for(4s);
  s = app.bridge("vpnState");
  EXPECT_EQ(s, Json({{"state", "off"}, {"error", ""}, {"since", 0}, {"detail", ""}, {"exitIp", ""}, {"notice", ""}}));
  EXPECT_EQ(app.bridge("get", Json::array({"traffic", ""})), "");
  expectUserProxy(app.dataDir());
}

TEST(ConnectionApp, ExitDuringVerificationIsPromptAndChangesNoSettings) {
  ConnectionWorld& w = world();
  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  putUserProxy(app);
  app.bridge("vpnStart", Json::array({w.placeholderLink()}));
  Json s;
  ASSERT_TRUE(within(30s, [&] {
    s = app.bridge("vpnState");
    std::string d = s.value("detail", "");
    return !d.empty() && d != "Подключаемся к серверу…";
  })) << s.dump() << app.logText();
  std::string dataDir = app.dataDir();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  expectUserProxy(dataDir);
}

}  // namespace
}  // namespace orvane::testing
