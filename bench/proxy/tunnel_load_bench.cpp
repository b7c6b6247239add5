// Load through the tunnel on loopback: the `tessik` tool in a process of its own, its SOCKS
// listener routed over VLESS + REALITY (no flow) to the devstack's tunnel server in this process,
// which relays to a bulk source.
//   Concurrent: 2,000 connections opened through the tunnel and held at once, then each
//   downloads 64 KiB; any failed or short connection is an error. Reports the core's descriptors, threads and resident memory
//   before, while all are open, and after they have closed.
//   Soak: five rounds of 500 connect/download/close cycles (16 at a time); reports how the core's
//   resident memory and descriptors move per thousand connections after the first round.
//
//   scripts/build release --target bench_tunnel_load && build/release/bench/proxy/bench_tunnel_load
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "loopback_load/bulk_peer.h"
#include "reality_server.h"
#include "vless_server.h"

extern char** environ;

namespace {

constexpr const char* kUser = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::uint64_t kDownload = 64 * 1024;

// The tessik tool on a configuration file, and what its process holds.
class CoreProcess {
 public:
  explicit CoreProcess(const std::string& config) {
    char dir[] = "/tmp/tunnel-load-core-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    std::ofstream(dir_ + "/config.json") << config;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string exe = ORVANE_TESSIK_EXE, flag = "-c", path = dir_ + "/config.json";
    char* argv[] = {exe.data(), flag.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CoreProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port(const std::string& tag) const {
    const std::string want = "listening " + tag + " tcp:127.0.0.1:";
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      std::ifstream f(dir_ + "/out");
      for (std::string line; std::getline(f, line);)
        if (line.rfind(want, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(want.size())));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  int descriptors() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  long status(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  long rssKiB() const { return status("VmRSS"); }
  long threads() const { return status("Threads"); }
  // Waits until the descriptor count is at most `n`; the last count seen.
  int settle(int n) const {
    int now = descriptors();
    for (int i = 0; i < 100 && now > n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = descriptors();
    }
    return now;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

struct World {
  loopback_load::BulkPeer bulk;
  devstack::RealityServer tunnel;
  std::unique_ptr<CoreProcess> core;
  std::uint16_t socks = 0;
  std::string error;

  World() {
    ::signal(SIGPIPE, SIG_IGN);
    auto kp = orvane::crypto::X25519Generate();
    devstack::RealityServerOptions o;
    o.privateKey = kp.privateKey;
    o.shortIds = {{0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0}};
    o.serve = [](devstack::ByteStream& s) {
      devstack::VlessServerOptions v;
      v.userAllowed = [](const std::array<std::uint8_t, 16>&) { return true; };
      devstack::ServeVless(s, v);
    };
    if (!tunnel.start(std::move(o), 0, error)) return;
    std::string pub = orvane::crypto::Base64UrlEncode(kp.publicKey);
    core = std::make_unique<CoreProcess>(R"({
  "log": {"loglevel": "error", "access": "none"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "tunnel", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(tunnel.port()) + R"(,
       "users": [{"id": ")" + kUser + R"(", "encryption": "none", "flow": ""}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.orvane.test", "fingerprint": "chrome", "publicKey": ")" + pub +
                                        R"(", "shortId": "0123abcd"}}}]
})");
    socks = core->port("socks-in");
    if (!socks) error = "the core did not start";
  }
};
World& world() {
  static World w;
  return w;
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The download request of kDownload bytes.
bool requestDownload(int fd) {
  std::uint8_t get[9] = {'D'};
  for (int i = 0; i < 8; ++i) get[8 - i] = static_cast<std::uint8_t>(kDownload >> (8 * i));
  return sendAll(fd, get, sizeof get);
}

// A SOCKS5 CONNECT to the bulk peer through the tunnel; -1 on any failure.
int openTunnel(std::uint16_t socks, std::uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socks);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::uint8_t hello[] = {5, 1, 0};
  const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                              static_cast<std::uint8_t>(target & 0xff)};
  std::uint8_t method[2], reply[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !sendAll(fd, hello, sizeof hello) ||
      !recvAll(fd, method, 2) || method[1] != 0 || !sendAll(fd, req, sizeof req) || !recvAll(fd, reply, 10) ||
      reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads every connection to its end; the number that got exactly kDownload bytes.
int finishDownloads(const std::vector<int>& fds, std::chrono::seconds limit) {
  std::vector<std::uint64_t> got(fds.size(), 0);
  std::vector<bool> open(fds.size(), true);
  std::vector<std::uint8_t> buf(65536);
  std::size_t left = fds.size();
  auto deadline = std::chrono::steady_clock::now() + limit;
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
      std::size_t i = index[k];
      ssize_t n = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (n > 0) {
        got[i] += static_cast<std::uint64_t>(n);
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

void BM_Concurrent(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int fds0 = w.core->descriptors();
    const long rss0 = w.core->rssKiB(), threads0 = w.core->threads();
    // Every connection is opened through the tunnel before any of them asks for its bytes, so
    // all of them are open at once.
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = openTunnel(w.socks, w.bulk.Port());
      if (fd < 0) break;
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int peakFds = w.core->descriptors();
    const long peakRss = w.core->rssKiB(), peakThreads = w.core->threads();
    for (int fd : fds) requestDownload(fd);
    const int whole = finishDownloads(fds, std::chrono::seconds(120));
    for (int fd : fds) ::close(fd);
    const int afterFds = w.core->settle(fds0);
    state.counters["errors"] = n - whole;
    state.counters["core_fds_before"] = fds0;
    state.counters["core_fds_open"] = peakFds;
    state.counters["core_fds_after"] = afterFds;
    state.counters["core_threads_before"] = static_cast<double>(threads0);
    state.counters["core_threads_open"] = static_cast<double>(peakThreads);
    state.counters["core_rss_MiB_before"] = rss0 / 1024.0;
    state.counters["core_rss_MiB_open"] = peakRss / 1024.0;
    state.counters["core_rss_MiB_after"] = w.core->rssKiB() / 1024.0;
  }
}

// One round of `total` cycles, `parallel` at a time; the number that went whole.
int soakRound(World& w, int total, int parallel) {
  int whole = 0;
  for (int done = 0; done < total; done += parallel) {
    std::vector<int> fds;
    for (int i = 0; i < std::min(parallel, total - done); ++i) {
      int fd = openTunnel(w.socks, w.bulk.Port());
      if (fd >= 0 && requestDownload(fd)) {
        fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    whole += finishDownloads(fds, std::chrono::seconds(30));
    for (int fd : fds) ::close(fd);
  }
  return whole;
}

void BM_Soak(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const int rounds = static_cast<int>(state.range(0));
  const int kPerRound = 500, kParallel = 16;
  for (auto _ : state) {
    // The first round fills the allocator's pools; the figures are the rounds after it.
    int errors = kPerRound - soakRound(w, kPerRound, kParallel);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int fds0 = w.core->descriptors();
    const long rss0 = w.core->rssKiB();
    for (int r = 1; r < rounds; ++r) errors += kPerRound - soakRound(w, kPerRound, kParallel);
    const int fds = w.core->settle(fds0);
    const long rss = w.core->rssKiB();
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
BENCHMARK(BM_Soak)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
