// The SOCKS outbound with real processes on loopback: a front core (the tessik tool) whose only
// outbound is "socks", pointing at the SOCKS listener of an upstream core. curl reaches a loopback
// origin through the front core's listeners, a SOCKS5 UDP client gets its echo through both
// cores, and the upstream's refusals and absence come back as the outbound's errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <fstream>
#include <thread>

#include "../exits/udp_world.h"
#include "../integration/origin.h"
#include "../udp_associate/socks5_udp_client.h"
#include "support/failing_peers.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;

// The front core: SOCKS (with UDP) and HTTP listeners, everything to the "socks" outbound.
std::string frontConfig(uint16_t upstreamPort, const std::string& users = "") {
  return R"({
  "log": {"loglevel": "info"},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks",
     "settings": {"auth": "noauth", "udp": true}},
    {"tag": "http-in", "listen": "127.0.0.1", "port": "0", "protocol": "http"}
  ],
  "outbounds": [
    {"tag": "upstream", "protocol": "socks",
     "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
         std::to_string(upstreamPort) + (users.empty() ? "" : R"(, "users": [)" + users + "]") + R"(}]}}
  ]
})";
}

// Runs curl and gives its exit code; its output lands in `out`.
int curl(const std::string& args, std::string& out) {
  std::string file = ::testing::TempDir() + "/socks_client_curl_out";
  std::string cmd = "curl -sS --max-time 20 -o " + file + " " + args + " 2>" + file + ".err";
  int status = std::system(cmd.c_str());
  out = ReadWholeFile(file) + ReadWholeFile(file + ".err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TwoCores : ::testing::Test {
  Origin origin;
  TessikProcess upstream{ReadWholeFile(ORVANE_TEST_DATA_DIR "/upstream.json")};

  void SetUp() override { ASSERT_TRUE(upstream.ok()) << upstream.err() << upstream.out(); }
  std::string O(const std::string& host = "127.0.0.1") { return "http://" + host + ":" + std::to_string(origin.port()); }
};

TEST_F(TwoCores, CurlThroughTheFrontCoreReachesTheOrigin) {
  TessikProcess front(frontConfig(upstream.port("socks-in")));
  ASSERT_TRUE(front.ok()) << front.err() << front.out();
  const std::string socks = "127.0.0.1:" + std::to_string(front.port("socks-in"));
  const std::string http = "127.0.0.1:" + std::to_string(front.port("http-in"));
  struct Case {
    const char* name;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"socks5 with an IP", "--socks5 " + socks + " " + O() + "/hello"},
      {"socks5 with a name the upstream resolves", "--socks5-hostname " + socks + " " + O("localhost") + "/hello"},
      {"http proxy", "-x http://" + http + " " + O() + "/hello"},
      {"http CONNECT", "-p -x http://" + http + " " + O() + "/hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(curl(c.args, out), 0) << out << front.out();
    EXPECT_EQ(out, "hello");
  }
  // A body larger than one buffer goes up and comes back whole.
  std::string body(100000, 'b');
  std::string file = ::testing::TempDir() + "/socks_client_body";
  std::ofstream(file, std::ios::binary) << body;
  std::string out;
  EXPECT_EQ(curl("--socks5 " + socks + " --data-binary @" + file + " " + O() + "/echo", out), 0) << out;
  EXPECT_EQ(out, body);
  EXPECT_TRUE(front.waitForOutput("tunneling request to tcp:127.0.0.1:" + std::to_string(origin.port()),
                                  std::chrono::seconds(5)))
      << front.out();
}

TEST_F(TwoCores, UdpEchoThroughBothCores) {
  asio::io_context io;
  UdpEcho echo(io, "127.0.0.1");
  UdpEcho second(io, "127.0.0.1");
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  TessikProcess front(frontConfig(upstream.port("socks-in")));
  ASSERT_TRUE(front.ok()) << front.err() << front.out();
  Socks5UdpClient client(front.port("socks-in"));
  ASSERT_TRUE(client.Associate()) << client.error;
  for (int round = 0; round < 3; ++round) {
    for (UdpEcho* peer : {&echo, &second}) {
      const std::string payload = "ping " + std::to_string(round) + " to " + std::to_string(peer->Port());
      client.Send("127.0.0.1", peer->Port(), payload);
      auto reply = client.Receive();
      ASSERT_TRUE(reply) << client.error << front.out();
      EXPECT_EQ(reply->source, "127.0.0.1:" + std::to_string(peer->Port()));
      EXPECT_EQ(reply->payload, "reply:" + payload);
    }
  }
  EXPECT_TRUE(front.waitForOutput("UDP relay at udp:127.0.0.1:" + std::to_string(upstream.port("socks-in")),
                                  std::chrono::seconds(5)))
      << front.out();
  client.EndAssociation();
  work.reset();
  io.stop();
  runner.join();
}

TEST_F(TwoCores, UpstreamWithAPassword) {
  const uint16_t authPort = upstream.port("socks-auth");
  struct Case {
    const char* name;
    std::string users;
    bool works;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"right account", R"({"user": "alice", "pass": "s3cret"})", true, ""},
      {"wrong password", R"({"user": "alice", "pass": "wrong"})", false,
       "failed to establish connection to server > server rejects account: 255"},
      {"no account offered", "", false, "failed to establish connection to server > auth method not supported."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TessikProcess front(frontConfig(authPort, c.users));
    ASSERT_TRUE(front.ok()) << front.err() << front.out();
    std::string out;
    int rc = curl("--socks5 127.0.0.1:" + std::to_string(front.port("socks-in")) + " " + O() + "/hello", out);
    if (c.works) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out, "hello");
    } else {
      EXPECT_NE(rc, 0) << out;
      EXPECT_TRUE(front.waitForOutput(c.logged, std::chrono::seconds(5))) << front.out();
    }
  }
}

TEST_F(TwoCores, NothingListensUpstream) {
  TessikProcess front(frontConfig(orvane::testing::closedPort()));
  ASSERT_TRUE(front.ok()) << front.err() << front.out();
  std::string out;
  EXPECT_NE(curl("--socks5 127.0.0.1:" + std::to_string(front.port("socks-in")) + " " + O() + "/hello", out), 0);
  EXPECT_TRUE(front.waitForOutput("failed to find an available destination", std::chrono::seconds(10)))
      << front.out();
  EXPECT_TRUE(front.waitForOutput("all retry attempts failed", std::chrono::seconds(1))) << front.out();
}

// A SOCKS5 server of the test's own, for one UDP ASSOCIATE: it announces its relay as 0.0.0.0
// with the relay's port, and answers the one datagram it relays twice, first from a socket that
// is not the relay ("stranger:"), then from the relay ("reply:"). Blocking, on its own thread.
class WildcardRelayServer {
 public:
  WildcardRelayServer()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        relay_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        stranger_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    timeval tv{20, 0};
    ::setsockopt(relay_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~WildcardRelayServer() {
    boost::system::error_code ec;
    relay_.shutdown(udp::socket::shutdown_both, ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int relayed() const { return relayed_.load(); }

 private:
  void serve() {
    boost::system::error_code ec;
    asio::ip::tcp::socket tcp(io_);
    acceptor_.accept(tcp, ec);
    if (ec) return;
    Bytes greeting(3), request(10);
    asio::read(tcp, asio::buffer(greeting), ec);
    asio::write(tcp, asio::buffer(Bytes{0x05, 0x00}), ec);
    asio::read(tcp, asio::buffer(request), ec);
    if (ec || request[1] != 0x03) return;
    uint16_t p = relay_.local_endpoint().port();
    asio::write(tcp, asio::buffer(Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, uint8_t(p >> 8), uint8_t(p & 0xff)}), ec);
    Bytes d(65536);
    udp::endpoint from;
    std::size_t n = relay_.receive_from(asio::buffer(d), from, 0, ec);
    if (ec || n < 10 || d[3] != 0x01) return;
    ++relayed_;
    Bytes head(d.begin(), d.begin() + 10);
    std::string payload(d.begin() + 10, d.begin() + static_cast<std::ptrdiff_t>(n));
    auto answer = [&](const std::string& text) {
      Bytes out = head;
      out.insert(out.end(), text.begin(), text.end());
      return out;
    };
    stranger_.send_to(asio::buffer(answer("stranger:" + payload)), from, 0, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    relay_.send_to(asio::buffer(answer("reply:" + payload)), from, 0, ec);
    // The association lives as long as its TCP connection.
    Bytes rest(1);
    asio::read(tcp, asio::buffer(rest), ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  udp::socket relay_, stranger_;
  std::atomic<int> relayed_{0};
  std::thread thread_;
};

TEST(SocksOutboundUdp, ARelayAtAnyAddressIsTheServersOwnAndOnlyTheRelaySpeaks) {
  WildcardRelayServer server;
  TessikProcess front(frontConfig(server.port()));
  ASSERT_TRUE(front.ok()) << front.err() << front.out();
  Socks5UdpClient client(front.port("socks-in"));
  ASSERT_TRUE(client.Associate()) << client.error;
  client.Send("127.0.0.1", 9, "ping");
  auto reply = client.Receive();
  ASSERT_TRUE(reply) << client.error << front.out();
  EXPECT_EQ(reply->source, "127.0.0.1:9");
  EXPECT_EQ(reply->payload, "reply:ping");
  EXPECT_EQ(server.relayed(), 1);
  // The stranger's datagram never comes through.
  EXPECT_FALSE(client.Receive(std::chrono::milliseconds(500)));
  client.EndAssociation();
}

TEST(SocksOutboundConfig, CredentialsLongerThan255BytesAreRefused) {
  struct Case {
    std::string user, pass;
    bool starts;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'u'), std::string(255, 'p'), true},
      {std::string(256, 'u'), "p", false},
      {"u", std::string(256, 'p'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.size() * 1000 + c.pass.size());
    TessikProcess front(frontConfig(1080, R"({"user": ")" + c.user + R"(", "pass": ")" + c.pass + R"("})"));
    if (c.starts) {
      EXPECT_TRUE(front.ok()) << front.err();
      continue;
    }
    auto status = front.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(front.err().find("failed to get server spec > SOCKS user name or password longer than 255 bytes"),
              std::string::npos)
        << front.err();
  }
}

}  // namespace
}  // namespace tessik::testing
