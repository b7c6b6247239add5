// The probe through a real core (the tessik tool) whose routing sends each test host name to a
// loopback peer that behaves one way: the devstack's check pages, a closed port, a peer that
// never answers, one that resets. The SOCKS client hands names to the core unresolved, so the
// names exist only inside the core.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "orvane/http_clients.h"
#include "orvane/probe/probe.h"
#include "support/devstack_process.h"
#include "support/failing_peers.h"
#include "support/tessik_process.h"

namespace orvane::probe {
namespace {

using namespace std::chrono_literals;
using testing::DevstackProcess;
using testing::FailingPeer;
using testing::PeerKind;
using testing::TessikProcess;

std::string redirect(const std::string& tag, uint16_t port) {
  return R"({"tag": ")" + tag + R"(", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:)" +
         std::to_string(port) + R"("}})";
}

std::string coreConfig(uint16_t devstack, uint16_t silent, uint16_t reset, uint16_t closed) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [)" +
         redirect("to-devstack", devstack) + ",\n" + redirect("to-silent", silent) + ",\n" +
         redirect("to-reset", reset) + ",\n" + redirect("to-closed", closed) + R"(,
    {"tag": "block", "protocol": "blackhole"}
  ],
  "routing": {"rules": [
    {"type": "field", "domain": ["domain:orvane.test"], "outboundTag": "to-devstack"},
    {"type": "field", "domain": ["full:silent.test"], "outboundTag": "to-silent"},
    {"type": "field", "domain": ["full:reset.test"], "outboundTag": "to-reset"},
    {"type": "field", "domain": ["full:refused.test"], "outboundTag": "to-closed"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "block"}
  ]}
})";
}

// One test world per process: the settings (the devstack's CA) are read once.
struct World {
  DevstackProcess ds;
  FailingPeer silent{PeerKind::kSilent};
  FailingPeer reset{PeerKind::kResetAfterRequest};
  uint16_t closed = testing::closedPort();
  std::unique_ptr<TessikProcess> core;
  std::string socks;

  World() {
    ::setenv("ORVANE_DEV_EXTRA_CA_FILE", ds.caFile().c_str(), 1);
    std::string port = std::to_string(ds.port());
    std::string check = "check.orvane.test:" + port, check2 = "check2.orvane.test:" + port;
    ::setenv("ORVANE_DEV_CHECK_HOSTS", (check + "," + check2 + "," + check + "," + check).c_str(), 1);
    ::setenv("ORVANE_DEV_TRACE_HOST", check.c_str(), 1);
    ::setenv("ORVANE_DEV_IP_ECHO_HOST", ("ip.orvane.test:" + port).c_str(), 1);
    core = std::make_unique<TessikProcess>(coreConfig(uint16_t(ds.port()), silent.port(), reset.port(), closed));
    socks = "127.0.0.1:" + std::to_string(core->port("socks-in"));
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(ds.port()) + path;
  }
  // The check pages as the build's settings name them, on the devstack.
  Endpoints good() const {
    return {{url("check.orvane.test", "/generate_204"), url("check2.orvane.test", "/generate_204"),
             url("check.orvane.test", "/connecttest.txt"), url("check.orvane.test", "/hotspot-detect.html")},
            url("check.orvane.test", "/cdn-cgi/trace"),
            url("ip.orvane.test", "/")};
  }
  // The service records what it is asked; the check hosts do not.
  nlohmann::json serviceRequests() const {
    HttpClientConfig cfg;
    cfg.proxy = ProxyChoice::kSocks5;
    cfg.socksServer = socks;
    cfg.total = 5s;
    HttpRequest req;
    req.url = url("api.orvane.test", "/__devstack/requests");
    auto r = HttpClient(cfg).Do(req);
    return nlohmann::json::parse(r.body, nullptr, false)["requests"];
  }
  int countServiceRequests(const std::string& target) const {
    int n = 0;
    for (const auto& r : serviceRequests())
      if (r.value("target", "") == target) ++n;
    return n;
  }
};

World& world() {
  static World w;  // one per process; its children end with it
  return w;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world().ds.ok());
    ASSERT_TRUE(world().core->ok()) << world().core->err();
  }
};

TEST_F(ProbeTest, FirstPageAnsweringEndsTheCheckAndTheTracePageGivesTheExitAddress) {
  World& w = world();
  Endpoints e = w.good();
  // Were the second page asked, the service would record it.
  e.checkURLs[1] = w.url("api.orvane.test", "/generate_204");
  Result r = Check(w.socks, 5s, e);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Code, "");
  EXPECT_EQ(r.Detail, "");
  // The devstack sees the core's direct exit coming from loopback; its trace page says NL.
  EXPECT_EQ(r.ExitIP, "127.0.0.1 (NL)");
  EXPECT_GE(r.Ms, 0);
  EXPECT_EQ(w.countServiceRequests("/generate_204"), 0);
}

TEST_F(ProbeTest, TheBuildsCheckHostsAreUsedByDefault) {
  Endpoints e = defaultEndpoints();
  EXPECT_EQ(e.checkURLs, world().good().checkURLs);
  EXPECT_EQ(e.traceURL, world().good().traceURL);
  EXPECT_EQ(e.ipEchoURL, world().good().ipEchoURL);
  Result r = Check(world().socks, 5s);
  EXPECT_TRUE(r.OK) << r.Code << " " << r.Detail;
  EXPECT_EQ(r.ExitIP, "127.0.0.1 (NL)");
}

TEST_F(ProbeTest, FirstThreeFailingAndTheFourthAnsweringIsSuccess) {
  World& w = world();
  Endpoints e = w.good();
  e.checkURLs[0] = w.url("refused.test", "/generate_204");
  e.checkURLs[1] = w.url("reset.test", "/generate_204");
  e.checkURLs[2] = w.url("api.orvane.test", "/connecttest.txt");  // 404
  Result r = Check(w.socks, 5s, e);
  EXPECT_TRUE(r.OK) << r.Code << " " << r.Detail;
  EXPECT_EQ(r.ExitIP, "127.0.0.1 (NL)");
  EXPECT_EQ(w.countServiceRequests("/connecttest.txt"), 1);
}

TEST_F(ProbeTest, ExitAddressFallsBackToTheIpEchoAndMayStayUnknown) {
  World& w = world();
  struct Case {
    const char* name;
    std::string trace, echo, want;
  } cases[] = {
      // The echo host answers bare text on any path: a trace body without an "ip=" line.
      {"trace body without ip", w.url("ip.orvane.test", "/cdn-cgi/trace"), w.url("ip.orvane.test", "/"), "127.0.0.1"},
      // The service's 404 is an answer too, but holds no address.
      {"trace answering 404", w.url("api.orvane.test", "/cdn-cgi/trace"), w.url("ip.orvane.test", "/"), "127.0.0.1"},
      {"trace unreachable", w.url("refused.test", "/cdn-cgi/trace"), w.url("ip.orvane.test", "/"), "127.0.0.1"},
      {"neither tells", w.url("refused.test", "/cdn-cgi/trace"), w.url("api.orvane.test", "/"), ""},
  };
  for (const auto& c : cases) {
    Endpoints e = w.good();
    e.traceURL = c.trace;
    e.ipEchoURL = c.echo;
    Result r = Check(w.socks, 5s, e);
    EXPECT_TRUE(r.OK) << c.name;
    EXPECT_EQ(r.ExitIP, c.want) << c.name;
  }
}

TEST_F(ProbeTest, EachFailureModeHasItsCode) {
  World& w = world();
  struct Case {
    const char* name;
    std::string host;
    std::string code;
    std::string detailHas;
  } cases[] = {
      // The core answers the SOCKS request before it dials, so a refused or blocked upstream
      // shows as the connection closing during the TLS handshake.
      {"upstream refuses", "refused.test", "rejected", "EOF"},
      {"blocked by the core", "blocked.test", "rejected", "EOF"},
      {"reset by the peer", "reset.test", "rejected", "reset"},
      {"wrong status", "api.orvane.test", "network", "http 404"},
  };
  for (const auto& c : cases) {
    Endpoints e = w.good();
    for (auto& u : e.checkURLs) u = w.url(c.host, "/generate_204");
    Result r = Check(w.socks, 5s, e);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name << ": " << r.Detail;
    EXPECT_NE(r.Detail.find(c.detailHas), std::string::npos) << c.name << ": " << r.Detail;
    EXPECT_LE(r.Detail.size(), 180u);
    EXPECT_EQ(r.ExitIP, "");
  }
}

TEST_F(ProbeTest, UpstreamThatNeverAnswersIsATimeoutWithinFourTimesTheLimit) {
  World& w = world();
  Endpoints e = w.good();
  for (auto& u : e.checkURLs) u = w.url("silent.test", "/generate_204");
  auto limit = 700ms;
  Result r = Check(w.socks, limit, e);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "timeout") << r.Detail;
  // Each page waits out the limit; the bound above only shows that the limit applies at all
  // (without it curl would wait minutes), with room for a loaded machine.
  EXPECT_GE(r.Ms, 4 * 700 - 100);
  EXPECT_LT(r.Ms, 30000);
}

TEST_F(ProbeTest, NoSocksServerOrABadAddress) {
  World& w = world();
  Result none = Check("127.0.0.1:" + std::to_string(w.closed), 2s, w.good());
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Code, "server_refused") << none.Detail;
  EXPECT_NE(none.Detail.find("connection refused"), std::string::npos) << none.Detail;

  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "::1:1080", "a b:1"}) {
    Result r = Check(bad, 2s, w.good());
    EXPECT_FALSE(r.OK) << bad;
    EXPECT_EQ(r.Code, "local_proxy") << bad;
    EXPECT_NE(r.Detail.find("socks"), std::string::npos) << r.Detail;
  }
}

TEST_F(ProbeTest, EmptyEndpointListIsUnknown) {
  Endpoints e = world().good();
  e.checkURLs.clear();
  Result r = Check(world().socks, 1s, e);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "unknown");
  EXPECT_EQ(r.Detail, "");
}

}  // namespace
}  // namespace orvane::probe
