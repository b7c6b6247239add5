// The Vision flow end to end: the tessik tool runs the generated configuration (REALITY, VLESS and
// the flow of the access link) against the devstack's tunnel server. An inner TLS 1.3 session
// leaves the outer layer in both directions: recorded on the wire, the outer stream ends with the
// inner records byte for byte. Inner TLS 1.2, TLS 1.3 with CCM-8 and plain bytes stay padded
// inside the layer. UDP rides as XUDP inside the flow. An origin whose records reach the tunnel
// server cut across its reads (as a streaming sender's do) still has its downlink go raw, and a
// client whose records reach the core so its uplink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "peers.h"
#include "pki.h"
#include "support/devstack_process.h"
#include "support/https_fetch.h"
#include "support/tessik_process.h"
#include "tls_echo.h"
#include "tunnel_world.h"

namespace tessik::testing {
namespace {

using nlohmann::json;
using orvane::testing::DevstackProcess;
using orvane::testing::TessikProcess;

// A TCP relay on loopback that records what crosses it, per connection and direction. With
// cutDown, every piece sent towards the client ends a few bytes short of where the target's
// write ended (those follow with the next piece, or after 50 ms of quiet), so the reader on the
// client's side never receives a piece that ends where a record of the target's ends; cutUp does
// the same towards the target.
class Tap {
 public:
  explicit Tap(std::uint16_t target, bool cutDown = false, bool cutUp = false)
      : target_(target), cutDown_(cutDown), cutUp_(cutUp) {
    fd_ = listenLoopback(port_);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int t = connectLoopback(target_);
        if (t < 0) {
          ::close(c);
          continue;
        }
        std::lock_guard lock(mu_);
        std::size_t i = conns_.size();
        conns_.push_back({});
        pumps_.emplace_back([this, c, t, i] { pump(c, t, i, true); });
        pumps_.emplace_back([this, c, t, i] { pump(t, c, i, false); });
      }
    });
  }
  ~Tap() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& p : pumps_) p.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Bytes the client sent (up) and received (down) on connection i, once both ended.
  std::pair<std::string, std::string> connection(std::size_t i) {
    for (int tries = 0; tries < 100; ++tries) {
      {
        std::lock_guard lock(mu_);
        if (i < conns_.size() && conns_[i].ended == 2) return {conns_[i].up, conns_[i].down};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "connection " << i << " through the tap did not end";
    return {};
  }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  struct Conn {
    std::string up, down;
    int ended = 0;
  };
  void pump(int from, int to, std::size_t i, bool up) {
    constexpr std::size_t kKeep = 7;
    const bool cut = up ? cutUp_ : cutDown_;
    std::string kept;  // bytes held back from the last piece
    auto sendAll = [to](const char* p, std::size_t n) {
      for (std::size_t at = 0; at < n;) {
        ssize_t w = ::send(to, p + at, n - at, MSG_NOSIGNAL);
        if (w <= 0) return false;
        at += static_cast<std::size_t>(w);
      }
      return true;
    };
    char b[65536];
    for (;;) {
      if (cut && !kept.empty()) {
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) {
          if (!sendAll(kept.data(), kept.size())) break;
          kept.clear();
          continue;
        }
      }
      ssize_t n = ::recv(from, b, sizeof b, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        (up ? conns_[i].up : conns_[i].down).append(b, static_cast<std::size_t>(n));
      }
      if (!cut) {
        if (!sendAll(b, static_cast<std::size_t>(n))) break;
        continue;
      }
      kept.append(b, static_cast<std::size_t>(n));
      if (kept.size() > kKeep) {
        if (!sendAll(kept.data(), kept.size() - kKeep)) break;
        kept.erase(0, kept.size() - kKeep);
      }
    }
    if (!kept.empty()) sendAll(kept.data(), kept.size());
    ::shutdown(to, SHUT_WR);
    std::lock_guard lock(mu_);
    if (++conns_[i].ended == 2) {
      ::close(from);
      ::close(to);
    }
  }

  std::uint16_t target_, port_ = 0;
  bool cutDown_ = false, cutUp_ = false;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<std::thread> pumps_;
  std::thread accept_;
};

// Length of the longest common tail of two byte strings.
std::size_t CommonTail(const std::string& a, const std::string& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

json VisionCounters(const DevstackProcess& ds) {
  auto o = orvane::testing::trusting(ds.caFile(), ds.resolve(), "");
  auto r = orvane::testing::fetch("GET", ds.origin() + "/__devstack/vision", "", o);
  return json::parse(r.body, nullptr, false);
}

struct VisionTunnel : ::testing::Test {
  DevstackProcess ds;
  std::string link;
  std::uint16_t tunnelPort = 0;

  void SetUp() override {
    ASSERT_TRUE(ds.ok());
    link = AccessLink(ds, "de");
    ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
    ASSERT_NE(link.find("flow=zelt-mork-vision"), std::string::npos) << link;
    for (const auto& t : ds.line()["tunnels"])
      if (t["country"] == "de") tunnelPort = static_cast<std::uint16_t>(std::stoi(t["server"].get<std::string>().substr(10)));
    ASSERT_NE(tunnelPort, 0);
  }
};

TEST_F(VisionTunnel, InnerTls13LeavesTheOuterLayerBothWaysOtherTrafficStaysPadded) {
  // The second value: the origin's records reach the tunnel server cut across its reads, and the
  // client's reach the core so.
  const std::vector<std::pair<Inner, bool>> cases = {
      {{"TLS 1.3, AES-128-GCM", true, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true}, false},
      {{"TLS 1.3, AES-128-GCM, records cut across reads", true, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true}, true},
      {{"TLS 1.3, ChaCha20-Poly1305", true, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true}, false},
      {{"TLS 1.3, AES-128-CCM-8", true, TLS1_3_VERSION, "TLS_AES_128_CCM_8_SHA256", false}, false},
      {{"TLS 1.2", true, TLS1_2_VERSION, "TLS_AES_128_GCM_SHA256", false}, false},
      {{"TLS 1.2, records cut across reads", true, TLS1_2_VERSION, "TLS_AES_128_GCM_SHA256", false}, true},
      {{"plain bytes", false, 0, "", false}, false},
  };
  const std::string payload = RandomBytes(1 << 20);
  for (const auto& [c, cut] : cases) {
    SCOPED_TRACE(c.name);
    TlsEcho echo(c, ds.stateDir());
    Tap outer(tunnelPort), inner(echo.port(), cut);
    // The client asks for localhost:<inner tap> ("localhost" goes through the tunnel, loopback
    // addresses would leave directly); the tunnel server dials it.
    TessikProcess core(CoreConfig(link, nullptr, outer.port(), "debug").dump());
    ASSERT_TRUE(core.ok()) << core.err() << core.out();
    const json before = VisionCounters(ds);

    Tap front(core.port("socks-in"), false, cut);
    std::string back = EchoThroughSocks(c, cut ? front.port() : core.port("socks-in"), inner.port(), payload);
    EXPECT_TRUE(back == "hiping" + payload) << "got " << back.size() << " bytes back";

    auto [outerUp, outerDown] = outer.connection(0);
    auto [innerUp, innerDown] = inner.connection(0);
    core.stop();
    const json after = VisionCounters(ds);
    auto delta = [&](const char* k) { return after.value(k, 0LL) - before.value(k, 0LL); };
    EXPECT_EQ(delta("connections"), 1);
    const auto stats = core.stats();
    const long long up = stats.at("outbound>>>proxy>>>traffic>>>uplink");
    const long long down = stats.at("outbound>>>proxy>>>traffic>>>downlink");
    if (c.direct) {
      // After the switch the outer stream is the inner one, unchanged: no outer record follows.
      EXPECT_GE(CommonTail(outerUp, innerUp), payload.size()) << outerUp.size() << " / " << innerUp.size();
      EXPECT_GE(CommonTail(outerDown, innerDown), payload.size()) << outerDown.size() << " / " << innerDown.size();
      EXPECT_EQ(delta("uplinkDirect"), 1);
      EXPECT_EQ(delta("downlinkDirect"), 1);
      EXPECT_GE(delta("rawUplinkBytes"), static_cast<long long>(payload.size()));
      EXPECT_GE(delta("rawDownlinkBytes"), static_cast<long long>(payload.size()));
      // The SOCKS listener hands its client's socket to the link: both directions splice.
      EXPECT_NE(core.out().find("CopyRawConn splice"), std::string::npos) << "the client's downlink went raw";
      EXPECT_NE(core.out().find("splice uplink socket to socket"), std::string::npos);
      // The raw bytes still count: the whole inner stream, padding excluded.
      EXPECT_GE(up, static_cast<long long>(innerUp.size()));
      EXPECT_GE(down, static_cast<long long>(innerDown.size()));
    } else {
      // Padding ends with command 1 and everything stays encrypted inside the outer layer.
      EXPECT_LT(CommonTail(outerUp, innerUp), 64u);
      EXPECT_LT(CommonTail(outerDown, innerDown), 64u);
      EXPECT_EQ(delta("uplinkDirect") + delta("downlinkDirect"), 0);
      EXPECT_EQ(delta("uplinkEnded"), 1);
      EXPECT_EQ(delta("downlinkEnded"), 1);
      EXPECT_EQ(core.out().find("CopyRawConn"), std::string::npos);
      EXPECT_GE(up, static_cast<long long>(payload.size()));
      EXPECT_GE(down, static_cast<long long>(payload.size()));
    }
  }
}

TEST_F(VisionTunnel, UdpTravelsAsXudpInsideTheFlowWithTwoDestinationsOnOneConnection) {
  Tap outer(tunnelPort);
  TessikProcess core(CoreConfig(link, nullptr, outer.port()).dump());
  ASSERT_TRUE(core.ok()) << core.err() << core.out();
  const json before = VisionCounters(ds);
  UdpEcho a, b;
  Socks5UdpClient client(core.port("socks-in"));
  ASSERT_TRUE(client.Associate()) << client.error;
  // "localhost" goes through the tunnel (loopback addresses would leave directly).
  for (int round = 0; round < 6; ++round) {
    for (auto* echo : {&a, &b}) {
      std::string payload = "to " + std::to_string(echo->port()) + " #" + std::to_string(round);
      client.Send("localhost", echo->port(), payload);
      auto reply = client.Receive();
      ASSERT_TRUE(reply) << client.error << core.out();
      EXPECT_EQ(reply->payload, "reply:" + payload);
      EXPECT_EQ(reply->source, "127.0.0.1:" + std::to_string(echo->port()));
    }
  }
  EXPECT_EQ(outer.connections(), 1u);
  const json after = VisionCounters(ds);
  EXPECT_EQ(after.value("connections", 0LL) - before.value("connections", 0LL), 1);
  EXPECT_EQ(after.value("uplinkDirect", 0LL), before.value("uplinkDirect", 0LL));
}

}  // namespace
}  // namespace tessik::testing
