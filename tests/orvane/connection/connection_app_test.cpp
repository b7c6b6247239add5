// Connection control through the real executable's bridge, against the devstack: the failure
// codes a connect can end with, the kill switch, a taken local port, and a disconnect or exit
// while the tunnel is being verified.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connection_world.h"
#include "support/app_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

ConnectionWorld& world() {
  static ConnectionWorld w;
  return w;
}

template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The state a connect attempt ends in (the attempt's own "connecting" and the "off" before its
// task starts are passed over).
Json settle(AppProcess& app, std::chrono::milliseconds limit = 40s) {
  Json s;
  within(limit, [&] {
    s = app.bridge("vpnState");
    std::string state = s.value("state", "");
    return state != "connecting" && state != "off";
  });
  return s;
}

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
    Json s = settle(app);
    EXPECT_EQ(s.value("state", ""), "error") << s.dump();
    EXPECT_EQ(s.value("error", ""), c.code) << s.dump();
    EXPECT_EQ(app.bridge("get", Json::array({"traffic", "x"})), "");
    expectUserProxy(app.dataDir());
    EXPECT_NE(app.logText().find("подключение: ошибка " + c.code), std::string::npos) << app.logText();
  }
}

TEST(ConnectionApp, KillSwitchHoldsTheLocalPortAndClosingTheWindowGivesTheSettingsBack) {
  ConnectionWorld& w = world();
  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  putUserProxy(app);
  app.bridge("setBool", Json::array({"killSwitch", true}));
  app.bridge("vpnStart", Json::array({"vless://nouser.test:443"}));
  Json s = settle(app);
  EXPECT_EQ(s.value("state", ""), "blocked") << s.dump();
  EXPECT_EQ(s.value("error", ""), "bad_link");
  auto held = proxySettings(app.dataDir());
  EXPECT_EQ(held.ProxyEnable, 1u);
  EXPECT_EQ(held.ProxyServer, "127.0.0.1:10809");

  std::string dataDir = app.dataDir();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  expectUserProxy(dataDir);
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
    Json s = settle(app);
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
