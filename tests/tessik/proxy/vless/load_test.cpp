// Load through the tunnel: 2,000 connections through the SOCKS listener of a core run by the
// tessik tool, all open at once over VLESS to the devstack's VLESS server (in this process), which
// relays them to a loopback bulk source. Every connection gets its bytes whole, and once they are
// closed the core holds the descriptors it held before them. The VLESS runs over plain TCP here:
// 2,000 REALITY handshakes on both ends take most of a minute under the sanitizers, and the
// benchmark bench_tunnel_load runs the same load over REALITY.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "loopback_load/bulk_peer.h"
#include "support/tessik_process.h"
#include "vless_server.h"

namespace tessik::testing {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TessikProcess;

constexpr int kConnections = 2000;
constexpr std::uint64_t kDownload = 16 * 1024;
// This process holds each connection four times (client, tunnel server, its dial, the bulk
// source's side) and the core twice; a margin for everything else.
constexpr rlim_t kDescriptorsNeeded = 4 * kConnections + 1024;

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

bool recvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// SOCKS5 CONNECTs to 127.0.0.1:target through the listener, `n` at a time in flight (greeting and
// request sent together); appends the connections that were answered with success.
void openThroughSocks(std::uint16_t socks, std::uint16_t target, int n, std::vector<int>& out) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socks);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(target >> 8), std::uint8_t(target)};
  std::vector<int> batch;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAll(fd, hello, sizeof hello)) {
      ::close(fd);
      continue;
    }
    batch.push_back(fd);
  }
  for (int fd : batch) {
    std::uint8_t reply[12];
    if (recvAll(fd, reply, sizeof reply) && reply[1] == 0 && reply[3] == 0) {
      out.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

// Asks every connection for kDownload bytes and reads each to its end; how many came whole.
int downloadAll(const std::vector<int>& fds, std::chrono::seconds limit) {
  std::uint8_t get[9] = {'D'};
  for (int i = 0; i < 8; ++i) get[8 - i] = std::uint8_t(kDownload >> (8 * i));
  std::vector<std::uint64_t> got(fds.size(), 0);
  std::vector<bool> open(fds.size(), true);
  std::size_t left = fds.size();
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (!sendAll(fds[i], get, sizeof get)) {
      open[i] = false;
      --left;
    }
  std::vector<std::uint8_t> buf(65536);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) {
        p.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      const std::size_t i = index[k];
      ssize_t n = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (n > 0) {
        got[i] += std::uint64_t(n);
      } else {
        open[i] = false;
        --left;
      }
    }
  }
  int whole = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) whole += !open[i] && got[i] == kDownload;
  return whole;
}

TEST(TunnelLoad, TwoThousandConnectionsAtOnceThroughTheSocksListenerAllWholeAndNothingLeftOpen) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kDescriptorsNeeded)
    GTEST_SKIP() << "the hard descriptor limit (" << lim.rlim_max << ") is below the " << kDescriptorsNeeded
                 << " this run holds";
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < kDescriptorsNeeded) {
    lim.rlim_cur = kDescriptorsNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ::signal(SIGPIPE, SIG_IGN);

  loopback_load::BulkPeer bulk;
  devstack::PlainVlessListener tunnel;
  devstack::VlessServerOptions v;
  v.userAllowed = [](const std::array<std::uint8_t, 16>&) { return true; };
  std::string err;
  ASSERT_TRUE(tunnel.Start(std::move(v), 0, err)) << err;
  // The core inherits the raised limit.
  TessikProcess core(R"({
  "log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "tunnel", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(tunnel.Port()) + R"(,
       "users": [{"id": "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d", "encryption": "none", "flow": ""}]}]},
     "streamSettings": {"network": "tcp"}}]
})");
  ASSERT_TRUE(core.ok()) << core.err() << core.out();
  const std::uint16_t socks = core.port("socks-in");
  const int fds0 = core.openDescriptors();

  std::vector<int> fds;
  for (int i = 0; i < kConnections; i += 100) openThroughSocks(socks, bulk.Port(), 100, fds);
  ASSERT_EQ(int(fds.size()), kConnections) << core.out();
  const int whole = downloadAll(fds, 120s);
  EXPECT_EQ(whole, kConnections) << core.out();
  // All of them were open at once: the tunnel server saw each one.
  EXPECT_GE(tunnel.Accepted(), kConnections);
  for (int fd : fds) ::close(fd);
  const int fds1 = core.waitForDescriptorsAtMost(fds0, 30s);
  EXPECT_LE(fds1, fds0);
  EXPECT_EQ(core.out().find("[Error]"), std::string::npos) << core.out();
  std::printf("figures: %d connections, %d whole; core descriptors %d before, %d after\n", kConnections, whole, fds0,
              fds1);
}

}  // namespace
}  // namespace tessik::testing
