// A connect to the AmneziaWG country of the test world through the real executable's bridge:
// the link comes from the service as the page gets it, the helper starts under the core, and a
// page fetched through the local HTTP proxy travels through the helper's SOCKS5 port. A helper
// that never becomes ready fails the connect; one that dies under a running tunnel leaves it
// "degraded" until a reconnect; a disconnect leaves no helper behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../../tessik/proxy/integration/origin.h"
#include "orvane/awg/awg.h"
#include "support/app_process.h"
#include "support/connection_world.h"
#include "support/files.h"
#include "support/https_fetch.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

ConnectionWorld& world() { return sharedConnectionWorld(); }

// How long a connect may take to end: the helper's start, then the verification.
constexpr auto kSettle = 60s;

// The access link of the AmneziaWG country, asked of the service the way the page asks for it.
std::string awgLink() {
  ConnectionWorld& w = world();
  FetchOptions o = trusting(w.ds.caFile(), w.ds.resolve());
  const std::string email = "awg-" + std::to_string(::getpid()) + "@orvane.test";
  fetch("POST", w.ds.origin() + "/__devstack/users",
        Json{{"email", email}, {"password", "long-enough-1"}, {"deviceLimit", 3}}.dump(), o);
  Fetched login = fetch("POST", w.ds.origin() + "/api/user/login",
                        Json{{"email", email}, {"password", "long-enough-1"}}.dump(), o);
  std::string cookie = login.header("Set-Cookie");
  o.cookie = cookie.substr(0, cookie.find(';'));
  Fetched device = fetch("POST", w.ds.origin() + "/api/user/devices", R"({"name":"test","platform":"windows"})", o);
  std::string id = Json::parse(device.body, nullptr, false)["device"].value("id", "");
  Fetched config = fetch("GET", w.ds.origin() + "/api/user/devices/" + id + "/config/country/lv", "", o);
  return Json::parse(config.body, nullptr, false).value("link", "");
}

int curl(const std::string& args, std::string& out) {
  std::string file = ::testing::TempDir() + "/awg_connect_curl";
  int status = std::system(("curl -fsS --max-time 15 -o " + file + " " + args + " 2>" + file + ".err").c_str());
  out = ReadWholeFile(file) + ReadWholeFile(file + ".err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The helper of this data folder, found through /proc: its id, or 0.
int helperOf(const std::string& dataDir) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(dataDir + "/" + awg::kHelperFile))
      return std::atoi(e.path().filename().c_str());
  }
  return 0;
}

TEST(AwgConnect, TheCountrysTrafficGoesThroughTheHelper) {
  ConnectionWorld& w = world();
  ASSERT_TRUE(w.ds.ok());
  const std::string link = awgLink();
  ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
  ASSERT_NE(link.find("@127.0.0.66:443"), std::string::npos) << link;

  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  app.bridge("vpnStart", Json::array({link}));
  Json s = settle(app, kSettle);
  ASSERT_EQ(s.value("state", ""), "on") << s.dump() << app.logText();
  EXPECT_NE(app.logText().find("подключение: сервер 127.0.0.66:443, способ AmneziaWG"), std::string::npos)
      << app.logText();
  const int helper = helperOf(fs::canonical(app.dataDir()).string());
  ASSERT_GT(helper, 0);

  // A name, so the routing sends it to the "proxy" outbound (loopback addresses go direct).
  tessik::testing::Origin origin;
  const std::string page = "-x http://127.0.0.1:10809 http://localhost:" + std::to_string(origin.port()) + "/hello";
  std::string out;
  EXPECT_EQ(curl(page, out), 0) << out;
  EXPECT_EQ(out, "hello");
  std::string traffic = app.bridge("get", Json::array({"traffic", "x"})).get<std::string>();
  EXPECT_NE(traffic.rfind("0,0,", 0), 0u) << traffic;

  // Without the helper the same page is out of reach: nothing went around it.
  ::kill(helper, SIGKILL);
  ASSERT_TRUE(within(5s, [&] { return helperOf(fs::canonical(app.dataDir()).string()) == 0; }));
  EXPECT_NE(curl(page, out), 0) << out;

  app.bridge("vpnStop");
  EXPECT_TRUE(within(10s, [&] { return app.bridge("vpnState").value("state", "") == "off"; }));
  EXPECT_FALSE(fs::exists(app.dataDir() + "/" + awg::kPidFile));
}

TEST(AwgConnect, AHelperThatNeverListensFailsTheConnectAndIsEnded) {
  ConnectionWorld& w = world();
  ASSERT_TRUE(w.ds.ok());
  const std::string link = awgLink();
  std::vector<std::string> env = w.env(w.directWorks());
  env.push_back("OVAWG_STANDIN_FAULT=never");
  AppProcess app(env);
  ASSERT_TRUE(app.ok());
  app.bridge("vpnStart", Json::array({link}));
  Json s = settle(app, kSettle);
  EXPECT_EQ(s.value("state", ""), "error") << s.dump();
  EXPECT_EQ(s.value("error", ""), "core_start_failed");
  EXPECT_NE(app.logText().find("подключение: AmneziaWG не запустился: awg_start_failed"), std::string::npos)
      << app.logText();
  EXPECT_EQ(helperOf(fs::canonical(app.dataDir()).string()), 0);
}

// Nothing watches the helper itself: once it is gone the core's SOCKS outbound finds no one on
// the helper's port, the watch's checks fail while the direct path works, and the connection
// turns "degraded" with "no_traffic", the system proxy still on the tunnel. The helper stays
// dead until a reconnect (what the page does on that state) starts a fresh one.
TEST(AwgConnect, AHelperDyingUnderARunningTunnelLeavesItDegradedUntilAReconnect) {
  ConnectionWorld& w = world();
  ASSERT_TRUE(w.ds.ok());
  const std::string link = awgLink();
  std::vector<std::string> env = w.env(w.directWorks());
  // Long enough for the connect to be verified first, short of the watch's first check.
  env.push_back("OVAWG_STANDIN_FAULT=exit=15000");
  AppProcess app(env);
  ASSERT_TRUE(app.ok());
  const std::string dataDir = fs::canonical(app.dataDir()).string();
  app.bridge("vpnStart", Json::array({link}));
  ASSERT_EQ(settle(app, kSettle).value("state", ""), "on") << app.logText();
  const int helper = helperOf(dataDir);
  ASSERT_GT(helper, 0) << "the helper ended before the connect was verified";

  // It ends by itself, and its exit is collected: no zombie stays behind.
  ASSERT_TRUE(within(30s, [&] { return !fs::exists("/proc/" + std::to_string(helper)); }));

  Json s;
  ASSERT_TRUE(within(90s, [&] { return (s = app.bridge("vpnState")).value("state", "") == "degraded"; }))
      << s.dump() << app.logText();
  EXPECT_EQ(s.value("error", ""), "no_traffic");
  EXPECT_EQ(proxySettings(app.dataDir()).ProxyServer, "127.0.0.1:10809");
  EXPECT_NE(app.logText().find("связь: через VPN не проходит ("), std::string::npos) << app.logText();
  EXPECT_EQ(helperOf(dataDir), 0);

  app.bridge("vpnStart", Json::array({link}));
  ASSERT_TRUE(within(kSettle, [&] { return (s = app.bridge("vpnState")).value("state", "") == "on"; }))
      << s.dump() << app.logText();
  const int fresh = helperOf(dataDir);
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, helper);
  app.bridge("vpnStop");
  EXPECT_TRUE(within(10s, [&] { return app.bridge("vpnState").value("state", "") == "off"; }));
}

}  // namespace
}  // namespace orvane::testing
