// Load through the tunnel on loopback: the `tessik` tool in a process of its own, its SOCKS
// listener routed over VLESS + REALITY (no flow) to the devstack's tunnel server in this process,
// which relays to a bulk source.
//   Concurrent: 2,000 connections opened through the tunnel and held at once, then each
//   downloads 64 KiB; any failed or short connection is an error. Reports the core's descriptors, threads and resident memory
//   before, while all are open, and after they have closed.
//   Soak: five rounds of 500 connect/transfer/close cycles (16 at a time), each carrier with a core
//   of its own: TCP without a flow and with the Vision flow (64 KiB downloads), and SOCKS5 UDP,
//   which travels as XUDP, without and with the flow (one association, one datagram to a loopback
//   echo and its answer); reports how the core's resident memory and descriptors move per
//   thousand connections after the first round.
//
//   scripts/build release --target bench_tunnel_load && build/release/bench/proxy/bench_tunnel_load
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_load/bulk_peer.h"
#include "tessik/proxy/vless/peers.h"
#include "tunnel_world.h"

namespace {

using namespace bench_proxy;
constexpr std::uint64_t kDownload = 64 * 1024;
constexpr const char* kVision = "zelt-mork-vision";

// A core whose one SOCKS listener goes through the tunnel (with `flow`); UDP allowed when asked.
std::unique_ptr<CoreProcess> tunnelCore(TunnelServer& tunnel, const std::string& flow, bool udp) {
  return std::make_unique<CoreProcess>(R"({
  "log": {"loglevel": "error", "access": "none"},
  "inbounds": [)" + SocksInbound("socks-in", udp) + R"(],
  "outbounds": [)" + tunnel.outbound("tunnel", flow) + R"(]
})");
}

// The peers live until the program exits.
struct World {
  loopback_load::BulkPeer bulk;
  tessik::testing::UdpEcho udpEcho;
  TunnelServer tunnel;
  std::string error;

  World() {
    ::signal(SIGPIPE, SIG_IGN);
    tunnel.start(error);
  }
};
World& world() {
  static World w;
  return w;
}

void BM_Concurrent(benchmark::State& state) {
  World& w = world();
  auto core = tunnelCore(w.tunnel, "", false);
  const std::uint16_t socks = core->port("socks-in");
  if (!w.error.empty() || !socks) {
    state.SkipWithError(w.error.empty() ? "the core did not start" : w.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int fds0 = core->descriptors();
    const long rss0 = core->rssKiB(), threads0 = core->threads();
    // Every connection is opened through the tunnel before any of them asks for its bytes, so
    // all of them are open at once.
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = OpenThroughSocks(socks, w.bulk.Port());
      if (fd < 0) break;
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int peakFds = core->descriptors();
    const long peakRss = core->rssKiB(), peakThreads = core->threads();
    for (int fd : fds) RequestDownload(fd, kDownload);
    const int whole = FinishDownloads(fds, kDownload, std::chrono::seconds(120));
    for (int fd : fds) ::close(fd);
    const int afterFds = core->settle(fds0);
    state.counters["errors"] = n - whole;
    state.counters["core_fds_before"] = fds0;
    state.counters["core_fds_open"] = peakFds;
    state.counters["core_fds_after"] = afterFds;
    state.counters["core_threads_before"] = static_cast<double>(threads0);
    state.counters["core_threads_open"] = static_cast<double>(peakThreads);
    state.counters["core_rss_MiB_before"] = rss0 / 1024.0;
    state.counters["core_rss_MiB_open"] = peakRss / 1024.0;
    state.counters["core_rss_MiB_after"] = core->rssKiB() / 1024.0;
  }
}

enum Carrier { kTcp, kTcpVision, kXudp, kXudpVision };
const char* const kCarrierNames[] = {"TCP, no flow", "TCP, Vision", "XUDP, no flow", "XUDP, Vision"};

// One round of `total` cycles, `parallel` at a time; the number that went whole.
int soakRound(World& w, std::uint16_t socks, bool udp, int total, int parallel) {
  int whole = 0;
  for (int done = 0; done < total; done += parallel) {
    const int batch = std::min(parallel, total - done);
    if (udp) {
      // An association each, one datagram to the echo and its answer, then the association ends.
      std::vector<std::unique_ptr<tessik::testing::Socks5UdpClient>> clients;
      for (int i = 0; i < batch; ++i) {
        auto c = std::make_unique<tessik::testing::Socks5UdpClient>(socks);
        try {
          if (!c->Associate()) continue;
        } catch (const std::exception&) {
          continue;
        }
        c->Send("127.0.0.1", w.udpEcho.port(), "soak " + std::to_string(done + i));
        clients.push_back(std::move(c));
      }
      for (auto& c : clients) {
        auto reply = c->Receive(std::chrono::seconds(10));
        whole += reply && reply->payload.rfind("reply:soak ", 0) == 0;
      }
      continue;
    }
    std::vector<int> fds;
    for (int i = 0; i < batch; ++i) {
      int fd = OpenThroughSocks(socks, w.bulk.Port());
      if (fd >= 0 && RequestDownload(fd, kDownload)) {
        fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    whole += FinishDownloads(fds, kDownload, std::chrono::seconds(30));
    for (int fd : fds) ::close(fd);
  }
  return whole;
}

void BM_Soak(benchmark::State& state) {
  World& w = world();
  const auto carrier = static_cast<Carrier>(state.range(1));
  const bool udp = carrier == kXudp || carrier == kXudpVision;
  auto core = tunnelCore(w.tunnel, carrier == kTcpVision || carrier == kXudpVision ? kVision : "", udp);
  const std::uint16_t socks = core->port("socks-in");
  if (!w.error.empty() || !socks) {
    state.SkipWithError(w.error.empty() ? "the core did not start" : w.error.c_str());
    return;
  }
  state.SetLabel(kCarrierNames[carrier]);
  const int rounds = static_cast<int>(state.range(0));
  const int kPerRound = 500, kParallel = 16;
  for (auto _ : state) {
    // The first round fills the allocator's pools; the figures are the rounds after it.
    const int fdsIdle = core->descriptors();
    int errors = kPerRound - soakRound(w, socks, udp, kPerRound, kParallel);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A UDP association's run and its tunnel outlive the association's TCP connection until they
    // have been idle for 60 s, so the UDP figures are taken once those have expired.
    if (udp) core->settle(fdsIdle, std::chrono::seconds(120));
    const int fds0 = core->descriptors();
    const long rss0 = core->rssKiB();
    for (int r = 1; r < rounds; ++r) errors += kPerRound - soakRound(w, socks, udp, kPerRound, kParallel);
    const int fds = core->settle(fds0, std::chrono::seconds(udp ? 120 : 10));
    const long rss = core->rssKiB();
    const double thousands = (rounds - 1) * kPerRound / 1000.0;
    state.counters["errors"] = errors;
    state.counters["connections"] = rounds * kPerRound;
    state.counters["core_rss_MiB_warm"] = rss0 / 1024.0;
    state.counters["core_rss_KiB_per_1000"] = thousands > 0 ? (rss - rss0) / thousands : 0;
    state.counters["core_fds_per_1000"] = thousands > 0 ? (fds - fds0) / thousands : 0;
  }
}

}  // namespace

BENCHMARK(BM_Concurrent)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Soak)
    ->ArgsProduct({{5}, {kTcp, kTcpVision, kXudp, kXudpVision}})
    ->ArgNames({"rounds", "carrier"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
