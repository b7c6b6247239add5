// The AmneziaWG helper's whole path on loopback: a download from a bulk peer through the helper's
// SOCKS5 port, its user-space stack, the obfuscated tunnel, the test world's server and its stack
// (both ours, each a process of its own), against the same download straight from the peer.
// "helper_cpu_s_per_GiB" is the client's cost; "server_cpu_s_per_GiB" the test server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_load/bulk_peer.h"
#include "crypto/encoding.h"
#include "crypto/x25519.h"

extern char** environ;

namespace {

constexpr std::uint64_t kBulk = 256ull << 20;
constexpr char kObf[] = "4,40,70,52,87,1402553411,2287719650,3918237101,512388843";

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (s.empty()) return 0;
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

std::uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

int Dial(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool Exchange(int s, const void* out, std::size_t n, std::size_t want, std::uint8_t* in) {
  if (send(s, out, n, MSG_NOSIGNAL) != ssize_t(n)) return false;
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = recv(s, in + got, want - got, 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// Reads kBulk bytes after asking the bulk peer for them.
bool Download(int s) {
  std::uint8_t ask[9] = {'D'};
  for (int i = 0; i < 8; ++i) ask[1 + i] = std::uint8_t(kBulk >> (56 - 8 * i));
  if (send(s, ask, 9, MSG_NOSIGNAL) != 9) return false;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t got = 0;
  while (got < kBulk) {
    const ssize_t r = recv(s, buf.data(), buf.size(), 0);
    if (r <= 0) return false;
    got += std::uint64_t(r);
  }
  return true;
}

struct World {
  loopback_load::BulkPeer bulk;
  pid_t server = -1, helper = -1;
  std::uint16_t socks = 0;
  std::string dir, error;
  World() {
    char tmpl[] = "/tmp/ovawg-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    const auto s = orvane::crypto::X25519Generate(), d = orvane::crypto::X25519Generate();
    using orvane::crypto::HexEncode;
    server = Spawn({ORVANE_OVAWG_SERVER_EXE, "--listen", "127.0.0.1:0", "--key", HexEncode(s.privateKey), "--obf", kObf,
                    "--device", HexEncode(d.publicKey)},
                   dir + "/server.out");
    std::string port;
    for (int i = 0; i < 100 && port.empty(); ++i) {
      std::ifstream f(dir + "/server.out");
      std::string word;
      if (f >> word && word == "listening") f >> port;
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port.empty()) {
      error = "the test server did not start";
      return;
    }
    std::ofstream cfg(dir + "/awg.uapi");
    cfg << "private_key=" << HexEncode(d.privateKey) << "\njc=4\njmin=40\njmax=70\ns1=52\ns2=87\n"
        << "h1=1402553411\nh2=2287719650\nh3=3918237101\nh4=512388843\npublic_key=" << HexEncode(s.publicKey)
        << "\nendpoint=127.0.0.1:" << port << "\npersistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n";
    cfg.close();
    socks = FreePort();
    helper = Spawn({ORVANE_OVAWG_EXE, "-c", dir + "/awg.uapi", "-a", "10.66.7.9", "-l",
                    "127.0.0.1:" + std::to_string(socks)},
                   dir + "/helper.out");
    for (int i = 0; i < 100; ++i) {
      const int c = Dial(socks);
      if (c >= 0) {
        close(c);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "the helper did not start";
  }
  ~World() {
    for (pid_t p : {helper, server})
      if (p > 0) kill(p, SIGKILL), waitpid(p, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
  }
  // A SOCKS5 connection through the helper to the bulk peer (10.66.0.1 is the server's side).
  int ThroughTunnel() {
    const int s = Dial(socks);
    std::uint8_t r[10];
    const std::uint8_t hello[3] = {5, 1, 0};
    std::uint8_t req[10] = {5, 1, 0, 1, 10, 66, 0, 1, std::uint8_t(bulk.Port() >> 8), std::uint8_t(bulk.Port())};
    if (s < 0 || !Exchange(s, hello, 3, 2, r) || !Exchange(s, req, 10, 10, r) || r[1] != 0) {
      if (s >= 0) close(s);
      return -1;
    }
    return s;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_HelperDownload(benchmark::State& state) {
  const bool tunnel = state.range(0) == 1;
  World& w = TheWorld();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  double seconds = 0, helperCpu = 0, serverCpu = 0;
  for (auto _ : state) {
    const double h0 = CpuSeconds(w.helper), s0 = CpuSeconds(w.server);
    const auto start = std::chrono::steady_clock::now();
    const int s = tunnel ? w.ThroughTunnel() : Dial(w.bulk.Port());
    const bool ok = s >= 0 && Download(s);
    if (s >= 0) close(s);
    if (!ok) {
      state.SkipWithError("short download");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    helperCpu += CpuSeconds(w.helper) - h0;
    serverCpu += CpuSeconds(w.server) - s0;
  }
  const double bytes = double(state.iterations()) * double(kBulk);
  const double gib = bytes / double(1ull << 30);
  state.SetLabel(tunnel ? "through the helper and the tunnel" : "straight from the bulk peer");
  state.counters["MiB_per_s"] = seconds > 0 ? bytes / seconds / (1 << 20) : 0;
  if (tunnel) {
    state.counters["helper_cpu_s_per_GiB"] = helperCpu / gib;
    state.counters["server_cpu_s_per_GiB"] = serverCpu / gib;
  }
}
BENCHMARK(BM_HelperDownload)->Arg(0)->Arg(1)->ArgName("tunnel")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
