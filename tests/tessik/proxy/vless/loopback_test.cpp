// Real curl through the SOCKS and HTTP listeners of a core started by the tessik tool, whose only
// outbound speaks VLESS over plain TCP to the devstack's VLESS server on loopback: the bytes both
// ways, the outbound's counters, a refused user, an unreachable server, and plain UDP.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "support/files.h"
#include "support/tessik_process.h"
#include "tessik/proxy/integration/origin.h"
#include "peers.h"
#include "vless_server.h"

namespace tessik::testing {
namespace {

using orvane::testing::TessikProcess;

constexpr const char* kId = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";
const std::array<std::uint8_t, 16> kIdBytes = {0x0b, 0x3a, 0x4c, 0x5d, 0x6e, 0x7f, 0x4a, 0x1b,
                                               0x8c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d};

std::string Config(std::uint16_t serverPort, const std::string& id = kId, const std::string& flow = "") {
  return R"({
  "log": {"loglevel": "info"},
  "stats": {},
  "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks",
     "settings": {"auth": "noauth", "udp": true}},
    {"tag": "http-in", "listen": "127.0.0.1", "port": "0", "protocol": "http"}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(serverPort) + R"(,
       "users": [{"id": ")" + id + R"(", "encryption": "none", "flow": ")" + flow + R"("}]}]}},
    {"tag": "block", "protocol": "blackhole"}
  ]
})";
}

struct VlessLoopback : ::testing::Test {
  Origin origin;
  devstack::PlainVlessListener server;
  std::unique_ptr<TessikProcess> core;

  void SetUp() override {
    devstack::VlessServerOptions opts;
    opts.userAllowed = [](const std::array<std::uint8_t, 16>& id) { return id == kIdBytes; };
    std::string err;
    ASSERT_TRUE(server.Start(opts, 0, err)) << err;
  }
  void StartCore(const std::string& config, std::vector<std::string> env = {}) {
    core = std::make_unique<TessikProcess>(config, std::move(env));
    ASSERT_TRUE(core->ok()) << core->err() << core->out();
  }
  std::string O(const std::string& host = "127.0.0.1") { return "http://" + host + ":" + std::to_string(origin.port()); }
  std::string P(const std::string& tag) { return "127.0.0.1:" + std::to_string(core->port(tag)); }
};

TEST_F(VlessLoopback, CurlThroughEachListenerCarriesTheBytesBothWays) {
  StartCore(Config(server.Port()));
  const std::string body = RandomBytes(3 << 20);
  const std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/vless_up", std::ios::binary) << body;
  struct Case {
    std::string name;
    std::string proxy;
  };
  const std::vector<Case> cases = {
      {"socks5, IPv4 target", "--socks5 " + P("socks-in") + " " + O()},
      {"socks5, domain target", "--socks5-hostname " + P("socks-in") + " " + O("localhost")},
      {"http plain", "-x http://" + P("http-in") + " " + O()},
      {"http connect", "-p -x http://" + P("http-in") + " " + O("localhost")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir + "/vless_down").c_str());
    auto before = origin.seen().size();
    auto r = RunCmd("curl -sS --max-time 20 --data-binary @" + dir + "/vless_up -o " + dir + "/vless_down " +
                    c.proxy + "/echo 2>&1");
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    auto seen = origin.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_TRUE(seen.back().body == body) << "the origin got " << seen.back().body.size() << " bytes";
    std::string down = orvane::testing::ReadWholeFile(dir + "/vless_down");
    EXPECT_TRUE(down == body) << "curl got " << down.size() << " bytes";
  }
  EXPECT_EQ(server.Accepted(), static_cast<int>(cases.size()));
  EXPECT_TRUE(core->waitForOutput("tunneling request to tcp:127.0.0.1:" + std::to_string(origin.port()) +
                                      " via 127.0.0.1:" + std::to_string(server.Port()),
                                  std::chrono::seconds(5)))
      << core->out();
}

TEST_F(VlessLoopback, OutboundCountersCountHeadersAndPayload) {
  StartCore(Config(server.Port()));
  Echo echo;
  const std::string payload = RandomBytes(200000);
  {
    asio::io_context io;
    tcp::socket s(io);
    SocksConnect(s, core->port("socks-in"), "127.0.0.1", echo.port());
    asio::write(s, asio::buffer(payload));
    std::string got(payload.size(), '\0');
    asio::read(s, asio::buffer(got.data(), got.size()));
    EXPECT_TRUE(got == payload);
  }
  // Let the last counted write complete before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  core->stop();
  auto stats = core->stats();
  // Up: the request header (version, id, no add-ons, command, port, IPv4) and the payload.
  // Down: the two-byte response header and the echo.
  EXPECT_EQ(stats["outbound>>>proxy>>>traffic>>>uplink"], 1 + 16 + 1 + 1 + 2 + 1 + 4 + 200000) << core->out();
  EXPECT_EQ(stats["outbound>>>proxy>>>traffic>>>downlink"], 2 + 200000) << core->out();
  EXPECT_EQ(stats["outbound>>>block>>>traffic>>>uplink"], 0);
}

TEST_F(VlessLoopback, ServerSpeaksFirst) {
  // The client sends nothing: after the wait for a first payload the header goes out alone, so a
  // protocol whose server speaks first still gets its greeting through.
  StartCore(Config(server.Port()));
  int greeter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(greeter, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(greeter, 1), 0);
  ::getsockname(greeter, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread greet([greeter] {
    int c = ::accept(greeter, nullptr, nullptr);
    if (c < 0) return;
    ::send(c, "220 ready\r\n", 11, MSG_NOSIGNAL);
    char b[16];
    (void)::recv(c, b, sizeof b, 0);  // until the client goes away
    ::close(c);
  });
  {
    asio::io_context io;
    tcp::socket s(io);
    SocksConnect(s, core->port("socks-in"), "127.0.0.1", ntohs(a.sin_port));
    std::string got(11, '\0');
    asio::read(s, asio::buffer(got.data(), got.size()));
    EXPECT_EQ(got, "220 ready\r\n");
  }
  greet.join();
  ::close(greeter);
}

TEST_F(VlessLoopback, RefusedUserAndUnreachableServer) {
  {
    // The server closes on an unknown user without answering: the client sees the end at once.
    StartCore(Config(server.Port(), "abc"));
    auto r = RunCmd("curl -sS --max-time 10 --socks5 " + P("socks-in") + " " + O() + "/hello 2>&1");
    EXPECT_NE(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_EQ(origin.seen().size(), 0u);
    core->stop();
  }
  {
    // Nothing listens there: five dial attempts, then one failure.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t closedPort = ntohs(a.sin_port);
    StartCore(Config(closedPort));
    auto started = std::chrono::steady_clock::now();
    auto r = RunCmd("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -x http://" + P("http-in") + " " + O() +
                    "/hello");
    auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_EQ(r.out, "503");
    EXPECT_TRUE(core->waitForOutput("failed to find an available destination", std::chrono::seconds(5))) << core->out();
    // The pauses between the attempts: 0 + 200 + 400 + 600 + 800 ms.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
  }
}

TEST_F(VlessLoopback, VisionNeedsATlsLayerUnderIt) {
  // Over plain TCP there is no socket under a TLS layer to switch to: refused before any byte.
  StartCore(Config(server.Port(), kId, "zelt-mork-vision"));
  auto r = RunCmd("curl -sS --max-time 10 --socks5 " + P("socks-in") + " " + O() + "/hello 2>&1");
  EXPECT_NE(WEXITSTATUS(r.status), 0) << r.out;
  EXPECT_TRUE(core->waitForOutput("ZELT only supports TLS and REALITY directly for now.", std::chrono::seconds(5)))
      << core->out();
  EXPECT_EQ(origin.seen().size(), 0u);
}

TEST_F(VlessLoopback, PlainUdpWhenConeIsOff) {
  // Without full-cone UDP a flow travels as length-framed datagrams of its own VLESS connection.
  StartCore(Config(server.Port()), {"TESSIK_CONE_DISABLED=true"});
  UdpEcho echo;
  Socks5UdpClient client(core->port("socks-in"));
  ASSERT_TRUE(client.Associate()) << client.error;
  for (std::string payload : {"one", "two"}) {
    client.Send("127.0.0.1", echo.port(), payload);
    auto reply = client.Receive();
    ASSERT_TRUE(reply) << client.error << core->out();
    EXPECT_EQ(reply->payload, "reply:" + payload);
  }
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(VlessLoopback, ConeUdpTravelsAsXudpWithTwoDestinationsOnOneConnection) {
  // Full-cone UDP goes out as XUDP frames: one tunnel connection for the association, each
  // datagram naming its destination, each reply marked with the peer that sent it.
  StartCore(Config(server.Port()));
  UdpEcho a, b;
  Socks5UdpClient client(core->port("socks-in"));
  ASSERT_TRUE(client.Associate()) << client.error;
  for (int round = 0; round < 2; ++round) {
    for (auto* echo : {&a, &b}) {
      std::string payload = "to " + std::to_string(echo->port()) + " #" + std::to_string(round);
      client.Send("127.0.0.1", echo->port(), payload);
      auto reply = client.Receive();
      ASSERT_TRUE(reply) << client.error << core->out();
      EXPECT_EQ(reply->payload, "reply:" + payload);
      EXPECT_EQ(reply->source, "127.0.0.1:" + std::to_string(echo->port()));
    }
  }
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
}  // namespace tessik::testing
