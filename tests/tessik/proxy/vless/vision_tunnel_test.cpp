// The Vision flow end to end: the tessik tool runs the generated configuration (REALITY, VLESS and
// the flow of the access link) against the devstack's tunnel server. An inner TLS 1.3 session
// leaves the outer layer in both directions: recorded on the wire, the outer stream ends with the
// inner records byte for byte. Inner TLS 1.2, TLS 1.3 with CCM-8 and plain bytes stay padded
// inside the layer. UDP rides as XUDP inside the flow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
#include "tunnel_world.h"

namespace tessik::testing {
namespace {

using nlohmann::json;
using orvane::testing::DevstackProcess;
using orvane::testing::TessikProcess;

int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP relay on loopback that records what crosses it, per connection and direction.
class Tap {
 public:
  explicit Tap(std::uint16_t target) : target_(target) {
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
    char b[65536];
    for (;;) {
      ssize_t n = ::recv(from, b, sizeof b, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        (up ? conns_[i].up : conns_[i].down).append(b, static_cast<std::size_t>(n));
      }
      if (::send(to, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
    std::lock_guard lock(mu_);
    if (++conns_[i].ended == 2) {
      ::close(from);
      ::close(to);
    }
  }

  std::uint16_t target_, port_ = 0;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::vector<std::thread> pumps_;
  std::thread accept_;
};

// How the inner session is made: OpenSSL on both ends, versions and suites pinned.
struct Inner {
  const char* name;
  bool tls;
  int maxVersion;          // TLS1_3_VERSION or TLS1_2_VERSION
  const char* suites13;    // TLS 1.3 suites both ends allow
  bool direct;             // the flow may copy it raw
};

// One TLS (or plain) echo on loopback serving one connection at a time.
class TlsEcho {
 public:
  TlsEcho(const Inner& inner, const std::string& stateDir) : inner_(inner) {
    if (inner.tls) {
      devstack::ServerCert cert;
      std::string err;
      EXPECT_TRUE(devstack::makeServerCert(stateDir, {"localhost"}, cert, err)) << err;
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_security_level(ctx_, 0);  // CCM-8 is below the default level
      SSL_CTX_set_max_proto_version(ctx_, inner.maxVersion);
      SSL_CTX_set_ciphersuites(ctx_, inner.suites13);
      BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
      BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      EXPECT_EQ(SSL_CTX_use_certificate(ctx_, x), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, k), 1);
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cb);
      BIO_free(kb);
    }
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~TlsEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    char b[16384];
    if (!ctx_) {
      ::send(c, "hi", 2, MSG_NOSIGNAL);
      for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;)
        if (::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      return;
    }
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1 && SSL_write(s, "hi", 2) == 2) {
      for (int n; (n = SSL_read(s, b, sizeof b)) > 0;)
        if (SSL_write(s, b, n) != n) break;
      SSL_shutdown(s);
    }
    SSL_free(s);
  }

  Inner inner_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A client of the echo through the core's SOCKS port: the echo's greeting, a short message and
// its echo, then the payload and its echo, then a clean end. Gives what came back. The greeting
// comes only after the echo has the client's whole handshake, so the short message is a write of
// its own, the first one made only of whole records.
std::string EchoThroughSocks(const Inner& inner, std::uint16_t socksPort, std::uint16_t echoPort,
                             const std::string& payload) {
  asio::io_context io;
  tcp::socket sock(io);
  SocksConnect(sock, socksPort, "localhost", echoPort);
  const int fd = sock.native_handle();
  std::string back;
  auto readN = [&](auto&& readSome, std::size_t n) {
    std::string got;
    char b[16384];
    while (got.size() < n) {
      int r = readSome(b, static_cast<int>(std::min<std::size_t>(sizeof b, n - got.size())));
      if (r <= 0) break;
      got.append(b, static_cast<std::size_t>(r));
    }
    return got;
  };
  if (!inner.tls) {
    auto rd = [&](char* b, int n) { return static_cast<int>(::recv(fd, b, static_cast<std::size_t>(n), 0)); };
    back += readN(rd, 2);
    ::send(fd, "ping", 4, MSG_NOSIGNAL);
    back += readN(rd, 4);
    std::thread w([&] { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
    back += readN(rd, payload.size());
    w.join();
    return back;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, inner.maxVersion);
  SSL_CTX_set_ciphersuites(ctx, inner.suites13);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  SSL_set_tlsext_host_name(s, "localhost");
  if (SSL_connect(s) == 1) {
    auto rd = [&](char* b, int n) { return SSL_read(s, b, n); };
    back += readN(rd, 2);
    SSL_write(s, "ping", 4);
    back += readN(rd, 4);
    // The echo answers while the payload still goes out: write and read on one SSL object
    // alternate in chunks small enough for the socket buffers.
    std::size_t sent = 0;
    std::string rest;
    while (sent < payload.size()) {
      std::size_t n = std::min<std::size_t>(65536, payload.size() - sent);
      if (SSL_write(s, payload.data() + sent, static_cast<int>(n)) != static_cast<int>(n)) break;
      sent += n;
      rest += readN(rd, n);
    }
    back += rest;
    SSL_shutdown(s);
  } else {
    ADD_FAILURE() << "inner handshake: " << ERR_error_string(ERR_get_error(), nullptr);
  }
  SSL_free(s);
  SSL_CTX_free(ctx);
  return back;
}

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
  const std::vector<Inner> cases = {
      {"TLS 1.3, AES-128-GCM", true, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {"TLS 1.3, ChaCha20-Poly1305", true, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
      {"TLS 1.3, AES-128-CCM-8", true, TLS1_3_VERSION, "TLS_AES_128_CCM_8_SHA256", false},
      {"TLS 1.2", true, TLS1_2_VERSION, "TLS_AES_128_GCM_SHA256", false},
      {"plain bytes", false, 0, "", false},
  };
  const std::string payload = RandomBytes(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsEcho echo(c, ds.stateDir());
    Tap outer(tunnelPort), inner(echo.port());
    // The client asks for localhost:<inner tap> ("localhost" goes through the tunnel, loopback
    // addresses would leave directly); the tunnel server dials it.
    TessikProcess core(CoreConfig(link, nullptr, outer.port(), "debug").dump());
    ASSERT_TRUE(core.ok()) << core.err() << core.out();
    const json before = VisionCounters(ds);

    std::string back = EchoThroughSocks(c, core.port("socks-in"), inner.port(), payload);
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
      EXPECT_NE(core.out().find("CopyRawConn"), std::string::npos) << "the client's downlink went raw";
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
