// The whole tunnel on loopback: real curl through the SOCKS and HTTP listeners of a core that the
// tessik tool runs from the configuration the link builder makes for an access link of the
// devstack; the connection goes over REALITY and VLESS to the devstack's tunnel server, which
// relays to a loopback origin.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "peers.h"
#include "support/devstack_process.h"
#include "support/files.h"
#include "support/tessik_process.h"
#include "tessik/proxy/integration/origin.h"
#include "tunnel_world.h"

namespace tessik::testing {
namespace {

using orvane::testing::DevstackProcess;
using orvane::testing::TessikProcess;

// Plain VLESS over REALITY: the generated document with its flow taken out.
std::string PlainCoreConfig(const std::string& link) {
  const std::string noFlow;
  return CoreConfig(link, &noFlow).dump();
}

struct Tunnel : ::testing::Test {
  DevstackProcess ds;
  std::unique_ptr<TessikProcess> core;

  void SetUp() override {
    ASSERT_TRUE(ds.ok());
    const std::string link = AccessLink(ds, "nl");
    ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
    core = std::make_unique<TessikProcess>(PlainCoreConfig(link));
    ASSERT_TRUE(core->ok()) << core->err() << core->out();
  }
};

TEST_F(Tunnel, CurlThroughEachListenerCarriesTheBytesBothWays) {
  Origin origin;
  const std::string body = RandomBytes(1 << 20);
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/tunnel_up", std::ios::binary) << body;
  // "localhost" is no private address and no service name, so the router sends it through the
  // tunnel, and the tunnel server dials it on loopback.
  const std::string target = "http://localhost:" + std::to_string(origin.port()) + "/echo";
  const std::string socks = "127.0.0.1:" + std::to_string(core->port("socks-in"));
  const std::string http = "127.0.0.1:" + std::to_string(core->port("http-in"));
  struct Case {
    std::string name;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"socks5", "--socks5-hostname " + socks},
      {"http plain", "-x http://" + http},
      {"http connect", "-p -x http://" + http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir + "/tunnel_down").c_str());
    auto before = origin.seen().size();
    auto r = RunCmd("curl -sS --max-time 30 --data-binary @" + dir + "/tunnel_up -o " + dir + "/tunnel_down " +
                    c.proxy + " " + target + " 2>&1");
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out << core->out();
    auto seen = origin.seen();
    ASSERT_EQ(seen.size(), before + 1) << core->out();
    EXPECT_TRUE(seen.back().body == body) << "the origin got " << seen.back().body.size() << " bytes";
    std::string down = orvane::testing::ReadWholeFile(dir + "/tunnel_down");
    EXPECT_TRUE(down == body) << "curl got " << down.size() << " bytes";
  }
  EXPECT_TRUE(core->out().find("tunneling request to tcp:localhost:" + std::to_string(origin.port())) !=
              std::string::npos)
      << core->out();
}

TEST_F(Tunnel, OutboundCountersCountHeadersAndPayload) {
  Echo echo;
  const std::string payload = RandomBytes(300000);
  {
    asio::io_context io;
    tcp::socket s(io);
    SocksConnect(s, core->port("socks-in"), "localhost", echo.port());
    asio::write(s, asio::buffer(payload));
    std::string got(payload.size(), '\0');
    asio::read(s, asio::buffer(got.data(), got.size()));
    EXPECT_TRUE(got == payload);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  core->stop();
  auto stats = core->stats();
  // The counters see the tunnel's plaintext. Up: the request header (version, id, no add-ons,
  // command, port, a 9-byte name) and the payload. Down: the response header and the echo.
  EXPECT_EQ(stats["outbound>>>proxy>>>traffic>>>uplink"], 1 + 16 + 1 + 1 + 2 + 1 + 1 + 9 + 300000) << core->out();
  EXPECT_EQ(stats["outbound>>>proxy>>>traffic>>>downlink"], 2 + 300000) << core->out();
  EXPECT_EQ(stats["outbound>>>direct>>>traffic>>>uplink"], 0);
}

}  // namespace
}  // namespace tessik::testing
