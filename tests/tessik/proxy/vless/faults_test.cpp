// Tunnel servers that fail: a core run by the tessik tool whose tunnel outbound speaks VLESS over
// REALITY to a loopback server that resets first flights, dies mid-download, stays silent after
// the handshake or answers something that is no VLESS header. Each fault ends the connections it
// hits with the outbound's own error, the core goes on serving new connections, and its
// descriptors and memory come back to where they were.
#include <gtest/gtest.h>

#include <functional>

#include "fault_peer.h"
#include "peers.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TessikProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "5f0c2b9e-7d41-4e3a-9b6c-1a2d3e4f5a6b";

std::string Config(const FaultPeer& peer) {
  return R"({
  "log": {"loglevel": "info"},
  "policy": {"levels": {"0": {"handshake": 2, "connIdle": 2, "uplinkOnly": 1, "downlinkOnly": 1}}},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks",
                "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(peer.port()) + R"(,
       "users": [{"id": ")" + kId + R"(", "encryption": "none", "flow": ""}]}]},
     "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": )" +
         peer.RealitySettings() + R"(}}]
})";
}

// How one connection through the SOCKS listener ended.
struct Ended {
  bool ended = false;     // EOF or an error, not still open
  std::size_t got = 0;    // bytes that came back
  std::chrono::milliseconds after{};
};

// Reads until the connection ends or `limit` passes; `onBytes` sees the running count.
Ended ReadToEnd(tcp::socket& s, std::chrono::milliseconds limit, const std::function<void(std::size_t)>& onBytes = {}) {
  Ended e;
  auto start = Clock::now();
  int fd = s.native_handle();
  char b[65536];
  while (Clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      e.ended = true;
      break;
    }
    e.got += std::size_t(n);
    if (onBytes) onBytes(e.got);
  }
  e.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return e;
}

struct TunnelFaults : ::testing::Test {
  FaultPeer peer;
  std::unique_ptr<TessikProcess> core;
  asio::io_context io;

  void SetUp() override {
    // Under the address sanitizer freed memory waits in a quarantine of hundreds of megabytes,
    // which would hide whether the connections' memory comes back.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    core = std::make_unique<TessikProcess>(Config(peer), std::vector<std::string>{"ASAN_OPTIONS=" + opts});
    ASSERT_TRUE(core->ok()) << core->err() << core->out();
  }

  // A whole echo through the tunnel: the core still serves.
  void ExpectEcho(const std::string& payload) {
    tcp::socket s(io);
    SocksConnect(s, core->port("socks-in"), "127.0.0.1", kEchoPort);
    asio::write(s, asio::buffer(payload));
    std::string got(payload.size(), '\0');
    boost::system::error_code ec;
    asio::read(s, asio::buffer(got.data(), got.size()), ec);
    EXPECT_FALSE(ec) << ec.message() << core->out();
    EXPECT_TRUE(got == payload);
  }
};

TEST_F(TunnelFaults, EachFaultEndsItsConnectionsAndTheCoreServesOn) {
  const std::string payload = RandomBytes(200000);
  ExpectEcho(payload);
  std::this_thread::sleep_for(500ms);
  const int fds0 = core->openDescriptors();
  const long rss0 = core->rssKiB();

  struct Case {
    const char* name;
    std::uint16_t port;
    std::function<void()> before;                    // sets the fault up
    std::function<void(std::size_t)> onBytes;        // sees each connection's running count
    std::function<void()> after;                     // takes it back
    std::string logged;                              // the outbound's error in the core log
    bool bytesExpected;                              // whether anything reaches the client
    std::chrono::milliseconds notBefore{0};          // the end comes no sooner than this
  };
  std::atomic<int> streaming{0};
  const int kParallel = 8, kRounds = 5;
  std::vector<Case> cases = {
      {"reset mid-handshake", kEchoPort, [&] { peer.ResetHellos(true); }, {}, [&] { peer.ResetHellos(false); },
       "failed to find an available destination", false},
      {"killed mid-download", kStreamPort, {},
       [&](std::size_t got) {
         // Once every connection has had a megabyte, the server dies.
         static thread_local bool counted = false;
         if (got >= (1u << 20) && !counted) {
           counted = true;
           if (++streaming == kParallel) peer.KillConnections();
         }
       },
       {}, "failed to transfer response payload", true},
      // The idle time-out ends it; a cancelled connection is a normal end and logs no error.
      {"silent after the handshake", kSilentPort, {}, {}, {}, "", false, 1500ms},
      {"garbage for a response header", kBadVersionPort, {}, {}, {},
       "unexpected response version. Expecting 0 but actually 1", false},
  };
  long rssWarm = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round == 1) rssWarm = core->rssKiB();
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      streaming = 0;
      if (c.before) c.before();
      std::vector<std::unique_ptr<tcp::socket>> conns;
      for (int i = 0; i < kParallel; ++i) {
        conns.push_back(std::make_unique<tcp::socket>(io));
        SocksConnect(*conns.back(), core->port("socks-in"), "127.0.0.1", c.port);
        asio::write(*conns.back(), asio::buffer(std::string("ping")));
      }
      std::vector<std::thread> readers;
      std::vector<Ended> ends(kParallel);
      for (int i = 0; i < kParallel; ++i)
        readers.emplace_back([&, i] { ends[i] = ReadToEnd(*conns[i], 20s, c.onBytes); });
      for (auto& t : readers) t.join();
      for (const auto& e : ends) {
        EXPECT_TRUE(e.ended) << "still open after " << e.after.count() << " ms";
        EXPECT_GE(e.after, c.notBefore);
        if (c.bytesExpected) {
          EXPECT_GE(e.got, 1u << 20);
        } else {
          EXPECT_EQ(e.got, 0u);
        }
      }
      if (c.after) c.after();
      if (!c.logged.empty()) EXPECT_TRUE(core->waitForOutput(c.logged, 5s)) << core->out();
      ExpectEcho(payload);
    }
  }

  // Every connection above has ended: the core holds what it held before them.
  int fds = core->waitForDescriptorsAtMost(fds0, 10s);
  EXPECT_LE(fds, fds0);
  const long rss = core->rssKiB();
  // The first round leaves the allocator's pools filled; the rounds after it run in them, so
  // memory that followed the connections would show as growth from there.
  EXPECT_LT(rss - rssWarm, 8 * 1024);
  std::printf("figures: descriptors %d -> %d; RSS %ld KiB before, %ld KiB after one round, %ld KiB after %d rounds "
              "(%d faulted connections)\n",
              fds0, fds, rss0, rssWarm, rss, kRounds, kRounds * int(cases.size()) * kParallel);
}

}  // namespace
}  // namespace tessik::testing
