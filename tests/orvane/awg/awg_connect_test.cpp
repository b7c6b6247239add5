// A connect to the AmneziaWG country of the test world through the real executable's bridge:
// the link comes from the service as the page gets it, the helper starts under the core, and a
// page fetched through the local HTTP proxy travels through the helper's tunnel to the devstack's
// AmneziaWG server, which counts the bytes; the datagrams on the way carry the obfuscation of the
// configuration the application wrote. A helper that never becomes ready fails the connect; one
// that dies under a running tunnel leaves it "degraded" until a reconnect; a disconnect leaves no
// helper behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../tessik/proxy/integration/origin.h"
#include "orvane/awg/awg.h"
#include "support/app_process.h"
#include "support/connection_world.h"
#include "support/files.h"
#include "support/https_fetch.h"
#include "config.h"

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

// A UDP relay on the AmneziaWG server's address in front of the devstack's server, recording
// every datagram each way; it serves one client (the helper) at a time.
class RecordingRelay {
 public:
  struct Datagram {
    bool fromClient;
    std::string bytes;
  };
  explicit RecordingRelay(std::uint16_t serverPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.66", &a.sin_addr);
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t l = sizeof a;
    if (::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      return;
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(serverPort);
    ::connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(front_);
    ::close(back_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Datagram> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    sockaddr_in client{};
    bool haveClient = false;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        socklen_t l = sizeof client;
        const ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &l);
        if (n >= 0) {
          haveClient = true;
          record(true, buf, n);
          ::send(back_, buf, std::size_t(n), 0);
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n >= 0 && haveClient) {
          record(false, buf, n);
          ::sendto(front_, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }
  void record(bool fromClient, const char* data, ssize_t n) {
    std::lock_guard lock(mu_);
    seen_.push_back({fromClient, std::string(data, std::size_t(n))});
  }

  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Datagram> seen_;
  std::thread thread_;
};

std::uint32_t le32(const std::string& b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return le32toh(v);
}

// The devstack's AmneziaWG counters.
Json awgCounts() {
  ConnectionWorld& w = world();
  Fetched r = fetch("GET", w.ds.origin() + "/__devstack/awg", "", trusting(w.ds.caFile(), w.ds.resolve()));
  return Json::parse(r.body, nullptr, false);
}

// The dev settings with the helper's endpoint moved to another port.
std::vector<std::string> withAwgPort(std::vector<std::string> env, std::uint16_t port) {
  for (auto& e : env)
    if (e.rfind("ORVANE_DEV_AWG_PORT=", 0) == 0) e = "ORVANE_DEV_AWG_PORT=" + std::to_string(port);
  return env;
}

TEST(AwgConnect, TheCountrysTrafficGoesThroughTheHelper) {
  ConnectionWorld& w = world();
  ASSERT_TRUE(w.ds.ok());
  const std::string link = awgLink();
  ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
  ASSERT_NE(link.find("@127.0.0.66:443"), std::string::npos) << link;

  RecordingRelay relay(std::uint16_t(w.ds.awgPort()));
  ASSERT_GT(relay.port(), 0);
  AppProcess app(withAwgPort(w.env(w.directWorks()), relay.port()));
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

  // A megabyte each way, counted by the AmneziaWG server as IP packets carried.
  constexpr std::size_t kBytes = 1 << 20;
  const std::string upload = ::testing::TempDir() + "/awg_connect_upload";
  std::ofstream(upload, std::ios::binary | std::ios::trunc) << std::string(kBytes, 'u');
  const Json before = awgCounts();
  ASSERT_TRUE(before.contains("toDevices")) << before.dump();
  EXPECT_EQ(curl("-x http://127.0.0.1:10809 --data-binary @" + upload + " http://localhost:" +
                     std::to_string(origin.port()) + "/echo",
                 out),
            0);
  EXPECT_EQ(out.size(), kBytes);
  const Json after = awgCounts();
  EXPECT_GE(after.value("toDevices", std::uint64_t(0)) - before.value("toDevices", std::uint64_t(0)), kBytes)
      << after.dump();
  EXPECT_GE(after.value("fromDevices", std::uint64_t(0)) - before.value("fromDevices", std::uint64_t(0)), kBytes)
      << after.dump();

  // The wire between the helper and the server carries the obfuscation of the configuration the
  // application wrote: jc junk datagrams of jmin..jmax bytes before each initiation, s1 random
  // bytes before the initiation and s2 before the response, and h1..h4 as the message types.
  auto parsed = ovawg::ParseConfig(ReadWholeFile(app.dataDir() + "/" + awg::kConfigFile));
  ASSERT_TRUE(std::holds_alternative<ovawg::Config>(parsed)) << std::get<std::string>(parsed);
  const auto obf = std::get<ovawg::Config>(parsed).obf;
  ASSERT_GT(obf.jc, 0u);
  int initiations = 0, responses = 0, transport = 0, pendingJunk = 0;
  for (const auto& d : relay.seen()) {
    const std::string& b = d.bytes;
    if (d.fromClient && b.size() == obf.s1 + 148 && le32(b, obf.s1) == obf.h1) {
      EXPECT_EQ(pendingJunk, int(obf.jc)) << "initiation " << initiations;
      pendingJunk = 0;
      ++initiations;
    } else if (!d.fromClient && b.size() == obf.s2 + 92 && le32(b, obf.s2) == obf.h2) {
      ++responses;
    } else if (b.size() >= 32 && b.size() % 16 == 0 && le32(b, 0) == obf.h4) {
      EXPECT_EQ(pendingJunk, 0) << "junk not followed by an initiation";
      ++transport;
    } else {
      EXPECT_TRUE(d.fromClient) << "the server sent " << b.size() << " bytes of no known kind";
      EXPECT_GE(b.size(), obf.jmin);
      EXPECT_LE(b.size(), obf.jmax);
      ++pendingJunk;
    }
  }
  EXPECT_GE(initiations, 1);
  EXPECT_GE(responses, 1);
  EXPECT_GT(transport, 100);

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
  env.push_back("OVAWG_FAULT=never");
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
  env.push_back("OVAWG_FAULT=exit=15000");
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
