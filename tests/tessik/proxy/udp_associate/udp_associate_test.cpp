// UDP echo through SOCKS5 UDP ASSOCIATE against a core built from a JSON document (SOCKS inbound
// with UDP, the direct exit), with our own SOCKS5 UDP client: several destinations in one
// association with the right source in each reply header, cone and non-cone routing, the
// datagrams the relay drops, and relaying tied to a live authenticated association.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../exits/udp_world.h"
#include "socks5_udp_client.h"
#include "../../wine.h"
#include "tessik/app/proxyman/inbound/always_on.h"
#include "tessik/core/instance.h"
#include "tessik/features/inbound/inbound.h"
#include "tessik/features/outbound/outbound.h"
#include "tessik/infra/conf/loader.h"
#include "../../environment.h"

namespace tessik::testing {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream f(std::string(ORVANE_TEST_DATA_DIR) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A core started from one of the fixtures; cone off sets "tessik.cone.disabled" while it is made.
struct Core {
  explicit Core(const std::string& fixture, bool cone = true) {
    std::string doc = readFixture(fixture);
    auto cfg = conf::LoadConfig("json", std::string_view(doc));
    if (!cfg.Ok()) {
      ADD_FAILURE() << cfg.error().String();
      return;
    }
    if (!cone) tessik::testing::SetEnv("tessik.cone.disabled", "true");
    auto made = core::Instance::New(*cfg);
    if (!cone) tessik::testing::UnsetEnv("tessik.cone.disabled");
    if (!made.Ok()) {
      ADD_FAILURE() << made.error().String();
      return;
    }
    inst = *made;
    if (Error err = inst->Start()) ADD_FAILURE() << err.String();
    auto h = inst->GetFeature<features::inbound::Manager>()->GetHandler({}, "socks-in");
    for (const auto& a : dynamic_cast<proxyman::inbound::AlwaysOnInboundHandler&>(**h).Addrs()) {
      if (a.network == net::Network::TCP) port = a.port;
      if (a.network == net::Network::UDP) udpPort = a.port;
    }
  }
  // Flows still in flight wind down on the core's threads after Close; waits (bounded) until every
  // outbound handler is released, so no flow is cut off when the test process ends.
  ~Core() {
    if (!inst) return;
    std::vector<std::weak_ptr<features::outbound::Handler>> outbounds;
    for (const auto& h : inst->GetFeature<features::outbound::Manager>()->ListHandlers({})) outbounds.push_back(h);
    (void)inst->Close();
    inst.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto released = [&] {
      for (const auto& w : outbounds)
        if (!w.expired()) return false;
      return true;
    };
    while (!released() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(released());
  }
  std::shared_ptr<core::Instance> inst;
  std::uint16_t port = 0, udpPort = 0;
};

// Echo peers on their own thread.
class Peers {
 public:
  UdpEcho& Add(const std::string& ip) {
    peers_.push_back(std::make_unique<UdpEcho>(io_, ip));
    return *peers_.back();
  }
  void Start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peers() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::unique_ptr<UdpEcho>> peers_;
  std::thread thread_;
};

std::string hostPort(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Sends until a reply comes (a link the relay is replacing may swallow the first datagrams).
std::optional<UdpReply> sendUntilAnswered(Socks5UdpClient& c, const std::string& host, std::uint16_t port,
                                          const std::string& payload, int tries = 10) {
  for (int i = 0; i < tries; ++i) {
    c.Send(host, port, payload);
    if (auto r = c.Receive(std::chrono::milliseconds(300))) return r;
  }
  return std::nullopt;
}

TEST(UdpAssociate, TwoDestinationsInOneAssociation) {
  for (bool cone : {true, false}) {
    SCOPED_TRACE(cone ? "cone" : "not cone");
    Peers peers;
    UdpEcho& a = peers.Add("127.0.0.1");
    a.AlsoOnIPv6Loopback(peers.io());
    UdpEcho& b = peers.Add("127.0.0.2");
    peers.Start();
    Core core("noauth.json", cone);
    ASSERT_TRUE(core.inst);
    // The relay is announced on the listener's port, where datagrams really arrive.
    EXPECT_EQ(core.udpPort, core.port);

    Socks5UdpClient client(core.port);
    ASSERT_TRUE(client.Associate()) << client.error;
    EXPECT_EQ(client.relay.address().to_string(), "127.0.0.1");
    EXPECT_EQ(client.relay.port(), core.port);

    struct Step {
      std::string host;
      std::uint16_t port;
      std::string payload;
      std::string source;  // in the reply's header
    } steps[] = {
        // The first destination is a name: replies from the address it resolved to carry the name.
        {"localhost", a.Port(), "to a by name", hostPort("localhost", a.Port())},
        {"127.0.0.2", b.Port(), "to b", hostPort("127.0.0.2", b.Port())},
        {"localhost", a.Port(), "to a again", hostPort("localhost", a.Port())},
        {"127.0.0.2", b.Port(), "to b again", hostPort("127.0.0.2", b.Port())},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.payload);
      client.Send(s.host, s.port, s.payload);
      auto r = client.Receive();
      ASSERT_TRUE(r) << client.error;
      EXPECT_EQ(r->payload, "reply:" + s.payload);
      if (s.host != "127.0.0.2" || !SecondLoopbackHostLooksLikeFirst()) {
        EXPECT_EQ(r->source, s.source);
      }
    }
    EXPECT_EQ(a.Received(), 2);
    EXPECT_EQ(b.Received(), 2);
  }
}

// With cone on, every datagram of an association is dispatched as the first one was: once the
// link for a blocked first destination has ended, a datagram for an open destination is routed
// like the first and goes nowhere. Without cone each datagram is routed by its own destination.
TEST(UdpAssociate, ConeRoutesByTheFirstDestination) {
  for (bool cone : {true, false}) {
    SCOPED_TRACE(cone ? "cone" : "not cone");
    Peers peers;
    UdpEcho& blocked = peers.Add("127.0.0.3");  // routed to the block exit
    UdpEcho& open = peers.Add("127.0.0.1");
    peers.Start();
    Core core("noauth.json", cone);
    ASSERT_TRUE(core.inst);
    Socks5UdpClient client(core.port);
    ASSERT_TRUE(client.Associate()) << client.error;

    client.Send("127.0.0.3", blocked.Port(), "first");
    EXPECT_FALSE(client.Receive(std::chrono::milliseconds(300)));
    auto r = sendUntilAnswered(client, "127.0.0.1", open.Port(), "second");
    if (cone) {
      EXPECT_FALSE(r) << r->payload;
      EXPECT_EQ(open.Received(), 0);
    } else {
      ASSERT_TRUE(r) << client.error;
      EXPECT_EQ(r->payload, "reply:second");
      EXPECT_EQ(r->source, hostPort("127.0.0.1", open.Port()));
    }
    EXPECT_EQ(blocked.Received(), 0);
  }
}

TEST(UdpAssociate, DropsWhatItCannotRelayAndGoesOn) {
  Peers peers;
  UdpEcho& a = peers.Add("127.0.0.1");
  peers.Start();
  Core core("noauth.json");
  ASSERT_TRUE(core.inst);
  Socks5UdpClient client(core.port);
  ASSERT_TRUE(client.Associate()) << client.error;

  std::uint8_t hi = static_cast<std::uint8_t>(a.Port() >> 8), lo = static_cast<std::uint8_t>(a.Port() & 0xff);
  struct Case {
    std::string name;
    Bytes datagram;
  } cases[] = {
      {"fragment", UdpRequest("127.0.0.1", a.Port(), "part", 1)},
      {"shorter than five bytes", {0x00, 0x00, 0x00, 0x01}},
      {"unknown address type", {0x00, 0x00, 0x00, 0x09, 127, 0, 0, 1, hi, lo, 'x'}},
      {"address cut short", {0x00, 0x00, 0x00, 0x01, 127, 0}},
      {"empty payload", UdpRequest("127.0.0.1", a.Port(), "")},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.SendRaw(c.datagram);
    // The next reply is the one for the good datagram behind it: the bad one reached nobody.
    std::string good = "good after " + c.name;
    client.Send("127.0.0.1", a.Port(), good);
    ++sent;
    auto r = client.Receive();
    ASSERT_TRUE(r) << client.error;
    EXPECT_EQ(r->payload, "reply:" + good);
    EXPECT_EQ(a.Received(), sent);
  }
}

TEST(UdpAssociate, PasswordRelaysOnlyDuringTheHostsAssociation) {
  Peers peers;
  UdpEcho& a = peers.Add("127.0.0.1");
  peers.Start();
  Core core("password.json");
  ASSERT_TRUE(core.inst);

  // Before any association: the relay answers nothing and forwards nothing.
  Socks5UdpClient early(core.port);
  early.relay = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), core.port);
  early.Send("127.0.0.1", a.Port(), "too early");
  EXPECT_FALSE(early.Receive(std::chrono::milliseconds(300)));
  EXPECT_EQ(a.Received(), 0);

  Socks5UdpClient wrong(core.port);
  EXPECT_FALSE(wrong.Associate("alice", "nope"));
  EXPECT_EQ(wrong.error, "login refused");

  Socks5UdpClient client(core.port);
  ASSERT_TRUE(client.Associate("alice", "s3cret")) << client.error;
  auto r = sendUntilAnswered(client, "127.0.0.1", a.Port(), "during");
  ASSERT_TRUE(r) << client.error;
  EXPECT_EQ(r->payload, "reply:during");
  int during = a.Received();

  // Another host is not the associated client.
  if (!SecondLoopbackHostLooksLikeFirst()) {
    Socks5UdpClient stranger(core.port, "127.0.0.2");
    stranger.relay = client.relay;
    stranger.Send("127.0.0.1", a.Port(), "stranger");
    EXPECT_FALSE(stranger.Receive(std::chrono::milliseconds(300)));
    EXPECT_EQ(a.Received(), during);
  }

  // Once the association's connection closes, the running relay stops as well.
  client.EndAssociation();
  bool stopped = false;
  for (int i = 0; i < 20 && !stopped; ++i) stopped = !sendUntilAnswered(client, "127.0.0.1", a.Port(), "after", 1);
  EXPECT_TRUE(stopped);
  int seen = a.Received();
  client.Send("127.0.0.1", a.Port(), "still after");
  EXPECT_FALSE(client.Receive(std::chrono::milliseconds(300)));
  EXPECT_EQ(a.Received(), seen);
}

}  // namespace
}  // namespace tessik::testing
