// Tunnel servers that fail: a core run by the tessik tool whose tunnel outbound speaks VLESS over
// REALITY to a loopback server that resets first flights, dies mid-download, stays silent after
// the handshake or answers something that is no VLESS header; TCP and UDP (as XUDP), each with
// and without the Vision flow. Each fault ends the connections it hits with the outbound's own
// error, the core goes on serving new connections, and its descriptors and memory come back to
// where they were. Vision peers that never switch or break the framing get what the flow's rules
// give: the connection goes on when the bytes still make sense, and ends when they cannot.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "fault_peer.h"
#include "peers.h"
#include "support/tessik_process.h"
#include "tls_echo.h"

namespace tessik::testing {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TessikProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "5f0c2b9e-7d41-4e3a-9b6c-1a2d3e4f5a6b";

constexpr const char* kVision = "zelt-mork-vision";

std::string Config(const FaultPeer& peer, const std::string& flow) {
  return R"({
  "log": {"loglevel": "info"},
  "policy": {"levels": {"0": {"handshake": 2, "connIdle": 2, "uplinkOnly": 1, "downlinkOnly": 1}}},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks",
                "settings": {"auth": "noauth", "udp": true}}],
  "outbounds": [{"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(peer.port()) + R"(,
       "users": [{"id": ")" + kId + R"(", "encryption": "none", "flow": ")" + flow + R"("}]}]},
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

// Reads until the connection ends or `limit` passes; `onBytes` sees the running count. The time
// of the end counts from `start`, when the connection was opened.
Ended ReadToEnd(tcp::socket& s, std::chrono::milliseconds limit, const std::function<void(std::size_t)>& onBytes = {},
                Clock::time_point start = Clock::now()) {
  Ended e;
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

// Reads datagrams until none has come for `quiet` or `limit` passes; a UDP association has no
// end of its own to see.
Ended ReadDatagrams(Socks5UdpClient& c, std::chrono::milliseconds limit, std::chrono::milliseconds quiet,
                    const std::function<void(std::size_t)>& onBytes = {}) {
  Ended e;
  auto start = Clock::now(), last = start;
  while (Clock::now() - start < limit) {
    auto d = c.Receive(50ms);
    if (!d) {
      if (Clock::now() - last >= quiet) {
        e.ended = true;
        break;
      }
      continue;
    }
    last = Clock::now();
    e.got += d->payload.size();
    if (onBytes) onBytes(e.got);
  }
  e.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return e;
}

// What the client's connections carry over the tunnel.
struct Carrier {
  const char* name;
  const char* flow;
  bool udp;  // SOCKS5 UDP, which travels as XUDP
};
void PrintTo(const Carrier& c, std::ostream* os) { *os << c.name; }

// A loopback address no earlier association of this process used. The core groups datagrams into
// association runs by the client's address, and a run outlives its association until it has been
// idle for a minute: a new client socket that got a recently used port would join the old run.
std::string FreshClientAddress() {
  static std::atomic<int> next{0};
  const int n = ++next;
  return "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

struct TunnelFaultsBase : ::testing::Test {
  FaultPeer peer;
  UdpEcho udpEcho;
  std::unique_ptr<TessikProcess> core;
  asio::io_context io;

  void Start(const std::string& flow) {
    ::signal(SIGPIPE, SIG_IGN);
    // Under the address sanitizer freed memory waits in a quarantine of hundreds of megabytes,
    // which would hide whether the connections' memory comes back.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string opts = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    // Two processors, as on the machines the program is made for: each pool thread keeps freed
    // memory of its own, so the memory figures below would otherwise grow with the machine.
    core = std::make_unique<TessikProcess>(Config(peer, flow), std::vector<std::string>{"ASAN_OPTIONS=" + opts}, 2);
    ASSERT_TRUE(core->ok()) << core->err() << core->out();
  }

  // A whole echo through the tunnel: the core still serves.
  void ExpectEcho(const std::string& payload, bool udp = false) {
    if (udp) {
      // A fresh association to a real UDP echo behind the peer.
      Socks5UdpClient c(core->port("socks-in"), FreshClientAddress());
      ASSERT_TRUE(c.Associate()) << c.error;
      c.Send("127.0.0.1", udpEcho.port(), payload.substr(0, 1000));
      auto reply = c.Receive(10s);
      ASSERT_TRUE(reply) << c.error << core->out();
      EXPECT_TRUE(reply->payload == "reply:" + payload.substr(0, 1000))
          << reply->source << " sent " << reply->payload.size() << " bytes: " << reply->payload.substr(0, 40);
      return;
    }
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

struct TunnelFaults : TunnelFaultsBase, ::testing::WithParamInterface<Carrier> {
  void SetUp() override { Start(GetParam().flow); }
};

TEST_P(TunnelFaults, EachFaultEndsItsConnectionsAndTheCoreServesOn) {
  const bool udp = GetParam().udp;
  const std::string payload = RandomBytes(200000);
  ExpectEcho(payload, udp);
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
    std::chrono::milliseconds notBefore{0};          // the end comes no sooner than this (TCP)
  };
  // Each connection has had this much when the server dies.
  const std::size_t enough = udp ? 64u << 10 : 1u << 20;
  std::atomic<int> streaming{0};
  const int kParallel = 8, kRounds = 5;
  std::vector<Case> cases = {
      {"reset mid-handshake", kEchoPort, [&] { peer.ResetHellos(true); }, {}, [&] { peer.ResetHellos(false); },
       "failed to find an available destination", false},
      {"killed mid-download", kStreamPort, {},
       [&](std::size_t got) {
         // Once every connection has had a megabyte, the server dies.
         static thread_local bool counted = false;
         if (got >= enough && !counted) {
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
      std::vector<std::unique_ptr<Socks5UdpClient>> assocs;
      std::vector<Clock::time_point> opened;
      for (int i = 0; i < kParallel; ++i) {
        opened.push_back(Clock::now());
        if (udp) {
          assocs.push_back(std::make_unique<Socks5UdpClient>(core->port("socks-in"), FreshClientAddress()));
          ASSERT_TRUE(assocs.back()->Associate()) << assocs.back()->error;
          assocs.back()->Send("127.0.0.1", c.port, "ping");
          continue;
        }
        conns.push_back(std::make_unique<tcp::socket>(io));
        SocksConnect(*conns.back(), core->port("socks-in"), "127.0.0.1", c.port);
        asio::write(*conns.back(), asio::buffer(std::string("ping")));
      }
      std::vector<std::thread> readers;
      std::vector<Ended> ends(kParallel);
      for (int i = 0; i < kParallel; ++i)
        readers.emplace_back([&, i] {
          ends[i] = udp ? ReadDatagrams(*assocs[i], 20s, 1500ms, c.onBytes) : ReadToEnd(*conns[i], 20s, c.onBytes, opened[i]);
        });
      for (auto& t : readers) t.join();
      assocs.clear();
      for (const auto& e : ends) {
        EXPECT_TRUE(e.ended) << "still open after " << e.after.count() << " ms";
        if (!udp) {
          EXPECT_GE(e.after, c.notBefore);
        }
        if (c.bytesExpected) {
          EXPECT_GE(e.got, enough);
        } else {
          EXPECT_EQ(e.got, 0u);
        }
      }
      if (c.after) c.after();
      if (!c.logged.empty()) {
        EXPECT_TRUE(core->waitForOutput(c.logged, 5s)) << core->out();
      }
      ExpectEcho(payload, udp);
    }
  }

  // Every connection above has ended: the core holds what it held before them.
  int fds = core->waitForDescriptorsAtMost(fds0, 10s);
  EXPECT_LE(fds, fds0);
  const long rss = core->rssKiB();
  // The first round leaves the allocator's pools filled; the rounds after it run in them, so
  // memory that followed the connections would show as growth from there. A UDP association's run
  // outlives the association until it has been idle for two minutes, so here its own memory is
  // still held (what its ended tunnels held is not: UdpTunnelsEnd below); the soak benchmark takes
  // the UDP figures once the runs have expired.
  if (!udp) {
    EXPECT_LT(rss - rssWarm, 8 * 1024);
  }
  std::printf("figures (%s): descriptors %d -> %d; RSS %ld KiB before, %ld KiB after one round, %ld KiB after %d "
              "rounds (%d faulted connections)\n",
              GetParam().name, fds0, fds, rss0, rssWarm, rss, kRounds, kRounds * int(cases.size()) * kParallel);
}

INSTANTIATE_TEST_SUITE_P(Carriers, TunnelFaults,
                         ::testing::Values(Carrier{"tcp", "", false}, Carrier{"vision", kVision, false},
                                           Carrier{"xudp", "", true}, Carrier{"xudp_vision", kVision, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Association runs outlive their associations by minutes; the tunnels they opened do not. Once a
// tunnel has ended (here after the two seconds' idle time-out), its connection and buffers are
// freed at once, while the runs that opened them are still held.
struct UdpTunnelsEnd : TunnelFaultsBase, ::testing::WithParamInterface<Carrier> {
  void SetUp() override { Start(GetParam().flow); }

  // `n` associations, 16 at a time, each with one datagram to the echo and its answer, then
  // closed; how many got their answer.
  int Round(int n) {
    int answered = 0;
    for (int done = 0; done < n; done += 16) {
      std::vector<std::unique_ptr<Socks5UdpClient>> batch;
      for (int i = done; i < std::min(n, done + 16); ++i) {
        batch.push_back(std::make_unique<Socks5UdpClient>(core->port("socks-in"), FreshClientAddress()));
        if (!batch.back()->Associate()) return answered;
        batch.back()->Send("127.0.0.1", udpEcho.port(), "run " + std::to_string(i));
      }
      for (auto& c : batch) {
        auto reply = c->Receive(10s);
        answered += reply && reply->payload.rfind("reply:run ", 0) == 0;
      }
    }
    return answered;
  }
};

TEST_P(UdpTunnelsEnd, AnEndedTunnelIsFreedWhileItsAssociationRunLingers) {
  const int fds0 = core->openDescriptors();
  const int kPerRound = 96, kRounds = 3;
  // The first round fills the allocator's pools.
  ASSERT_EQ(Round(kPerRound), kPerRound) << core->out();
  ASSERT_LE(core->waitForDescriptorsAtMost(fds0, 20s), fds0) << "the tunnels did not end";
  const long rssWarm = core->rssKiB();
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) ASSERT_EQ(Round(kPerRound), kPerRound) << core->out();
  // Every tunnel has ended: the core holds the descriptors it held before them...
  const int fds = core->waitForDescriptorsAtMost(fds0, 20s);
  EXPECT_LE(fds, fds0);
  const long rss = core->rssKiB();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  // ...and, with the runs still there (they go after two idle minutes), not the tunnels' memory.
  ASSERT_LT(took, 100s) << "the runs may have expired: this says nothing";
  // Under the sanitizers a lingering run takes 25-30 KiB of resident memory; a run that also held
  // its ended tunnel's connection and buffers took 60-65 KiB.
  EXPECT_LT(rss - rssWarm, kRounds * kPerRound * 48L);
  std::printf("figures (%s): descriptors %d -> %d; RSS %ld KiB after the first round, %ld KiB after %d more "
              "(%d associations, %lld s, their runs still held)\n",
              GetParam().name, fds0, fds, rssWarm, rss, kRounds, kRounds * kPerRound, (long long)took.count());
}

INSTANTIATE_TEST_SUITE_P(Carriers, UdpTunnelsEnd,
                         ::testing::Values(Carrier{"xudp", "", true}, Carrier{"xudp_vision", kVision, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VisionPeerFaults : TunnelFaultsBase {
  void SetUp() override { Start(kVision); }
};

// A plain exchange with one of the broken peers: "ping" out, then everything that comes back.
Ended PlainExchange(tcp::socket& s, std::uint16_t socks, const char* host, std::string& back) {
  SocksConnect(s, socks, host, kEchoPort);
  asio::write(s, asio::buffer(std::string("ping")));
  Ended e;
  auto start = Clock::now();
  char b[4096];
  while (Clock::now() - start < 20s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (back.size() >= 11) break;  // "hithere" and the echo of "ping": nothing more is due
      continue;
    }
    ssize_t n = ::recv(s.native_handle(), b, sizeof b, 0);
    if (n <= 0) {
      e.ended = true;
      break;
    }
    back.append(b, std::size_t(n));
  }
  e.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return e;
}

TEST_F(VisionPeerFaults, PeersThatNeverSwitchOrBreakTheFramingGetWhatTheFlowsRulesGive) {
  const std::string payload = RandomBytes(256 << 10);
  const Inner tls13{"TLS 1.3", true, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true};
  TlsEcho echo(tls13, ::testing::TempDir());
  ExpectEcho(payload);
  std::this_thread::sleep_for(500ms);
  const int fds0 = core->openDescriptors();
  const long rss0 = core->rssKiB();

  enum Expect { kWhole, kCut, kIdleEnd, kPassedOn };
  struct Case {
    const char* name;
    const char* host;
    Expect expect;
  };
  const std::vector<Case> cases = {
      // The client's uplink goes raw after its command 2; the downlink stays framed inside the
      // layer for as long as the server frames it.
      {"keeps padding, never sends the switch", kPaddedHost, kWhole},
      // The client's raw records reach a TLS layer that cannot read them: the server ends it.
      {"reads the layer after the client's switch", kDeafHost, kCut},
      // Padding carries no content, so it keeps nothing alive: the idle time-out ends it.
      {"sends padding alone forever", kEmptyHost, kIdleEnd},
      // An unknown final command is only noted; what follows it is passed on unframed.
      {"ends padding with an unknown command", kOddHost, kPassedOn},
  };
  const int kRounds = 3;
  long rssWarm = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round == 1) rssWarm = core->rssKiB();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      if (c.expect == kWhole || c.expect == kCut) {
        std::string back = EchoThroughSocks(tls13, core->port("socks-in"), echo.port(), payload, c.host);
        if (c.expect == kWhole) {
          EXPECT_TRUE(back == "hiping" + payload) << "got " << back.size() << " bytes back";
        } else {
          EXPECT_LT(back.size(), payload.size());
        }
      } else {
        tcp::socket s(io);
        std::string back;
        Ended e = PlainExchange(s, core->port("socks-in"), c.host, back);
        if (c.expect == kIdleEnd) {
          EXPECT_TRUE(e.ended);
          EXPECT_EQ(back, "");
          EXPECT_GE(e.after, 1500ms);
        } else {
          EXPECT_EQ(back, "hithereping");
        }
      }
      ExpectEcho(payload);
    }
  }
  int fds = core->waitForDescriptorsAtMost(fds0, 10s);
  EXPECT_LE(fds, fds0);
  const long rss = core->rssKiB();
  EXPECT_LT(rss - rssWarm, 8 * 1024);
  std::printf("figures: descriptors %d -> %d; RSS %ld KiB before, %ld KiB after one round, %ld KiB after %d rounds\n",
              fds0, fds, rss0, rssWarm, rss, kRounds);
}

}  // namespace
}  // namespace tessik::testing
