// Downloads through the tunnel on loopback, in one run: an inner TLS 1.3 stream and an inner
// plain stream, each fetched with no proxy, through the core's direct exit, and through the core
// over VLESS + REALITY to the devstack's tunnel server (in this process) without a flow and with
// the Vision flow. The core is the `tessik` tool in a process of its own, so its CPU time per GiB
// is the client's cost of each path ("core_cpu_s_per_GiB"); "of_none" is the share of the
// no-proxy rate of the same inner stream.
//
//   scripts/build release --target bench_vision_tunnel && build/release/bench/proxy/bench_vision_tunnel
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "loopback_load/bulk_peer.h"
#include "pki.h"
#include "reality_server.h"
#include "vless_server.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint64_t kBulk = 256ull << 20;
constexpr const char* kUser = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";

enum Route { kNone, kDirect, kTunnel, kVision };
const char* const kRouteNames[] = {"no proxy", "direct exit", "tunnel, no flow", "tunnel, Vision"};
const char* const kInbounds[] = {"", "socks-direct", "socks-tunnel", "socks-vision"};
enum Inner { kPlain, kTls };

// An inner TLS 1.3 source: the client sends a 64-bit count, the server sends that many bytes.
class TlsSource {
 public:
  TlsSource() {
    devstack::ServerCert cert;
    std::string err;
    char dir[] = "/tmp/vision-bench-XXXXXX";
    if (!::mkdtemp(dir) || !devstack::makeServerCert(dir, {"localhost"}, cert, err)) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    std::uint8_t count[8];
    if (SSL_accept(s) == 1 && SSL_read(s, count, 8) == 8) {
      std::uint64_t n = 0;
      for (auto b : count) n = n << 8 | b;
      std::vector<char> chunk(16384, 't');
      while (n > 0) {
        int w = static_cast<int>(std::min<std::uint64_t>(n, chunk.size()));
        if (SSL_write(s, chunk.data(), w) != w) break;
        n -= static_cast<std::uint64_t>(w);
      }
      SSL_shutdown(s);
    }
    SSL_free(s);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The tessik tool on a configuration file; its listeners' ports from its "listening" lines.
class CoreProcess {
 public:
  explicit CoreProcess(const std::string& config) {
    char dir[] = "/tmp/vision-bench-core-XXXXXX";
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
  }
  // The port of the tag's TCP listener, waiting for its line; 0 when it never came.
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
  // User and system CPU seconds the process has used so far.
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

std::string coreConfig(std::uint16_t tunnelPort, const std::string& publicKey) {
  auto vless = [&](const char* tag, const char* flow) {
    return std::string(R"({"tag": ")") + tag + R"(", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(tunnelPort) + R"(,
       "users": [{"id": ")" + kUser + R"(", "encryption": "none", "flow": ")" + flow + R"("}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.orvane.test", "fingerprint": "chrome", "publicKey": ")" +
           publicKey + R"(", "shortId": "0123abcd"}}})";
  };
  std::string inbounds;
  for (int r = kDirect; r <= kVision; ++r) {
    inbounds += std::string(inbounds.empty() ? "" : ",") + R"({"tag": ")" + kInbounds[r] +
                R"(", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth"}})";
  }
  return R"({
  "log": {"loglevel": "error", "access": "none"},
  "inbounds": [)" + inbounds + R"(],
  "outbounds": [)" + vless("tunnel", "") + "," + vless("vision", "zelt-mork-vision") + R"(,
    {"tag": "direct", "protocol": "freedom"}],
  "routing": {"rules": [
    {"type": "field", "inboundTag": ["socks-direct"], "outboundTag": "direct"},
    {"type": "field", "inboundTag": ["socks-tunnel"], "outboundTag": "tunnel"},
    {"type": "field", "inboundTag": ["socks-vision"], "outboundTag": "vision"}]}
})";
}

// One world for the whole program: the tunnel server, the sources and the core live until it exits.
struct World {
  loopback_load::BulkPeer bulk;
  TlsSource tls;
  devstack::RealityServer tunnel;
  std::unique_ptr<CoreProcess> core;
  std::array<std::uint16_t, 4> socks{};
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
    core = std::make_unique<CoreProcess>(coreConfig(tunnel.port(), orvane::crypto::Base64UrlEncode(kp.publicKey)));
    for (int r = kDirect; r <= kVision; ++r) {
      socks[r] = core->port(kInbounds[r]);
      if (!socks[r]) error = "the core did not start";
    }
  }
};
World& world() {
  static World w;
  return w;
}

std::array<double, 2> gNone{};  // bytes per second with no proxy, by inner stream

tcp::socket dial(asio::io_context& io, Route route, std::uint16_t target) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), route == kNone ? target : world().socks[route]));
  s.set_option(tcp::no_delay(true));
  if (route == kNone) return s;
  const std::uint8_t hello[] = {5, 1, 0};
  asio::write(s, asio::buffer(hello));
  std::uint8_t method[2];
  asio::read(s, asio::buffer(method));
  const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                              static_cast<std::uint8_t>(target & 0xff)};
  asio::write(s, asio::buffer(req));
  std::uint8_t reply[10];
  asio::read(s, asio::buffer(reply));
  if (method[1] != 0 || reply[1] != 0) throw std::runtime_error("socks refused");
  return s;
}

std::array<std::uint8_t, 8> count() {
  std::array<std::uint8_t, 8> c{};
  for (int i = 0; i < 8; ++i) c[7 - i] = static_cast<std::uint8_t>(kBulk >> (8 * i));
  return c;
}

// One download of kBulk bytes; false when short.
bool download(tcp::socket& s, Inner inner, std::vector<char>& chunk) {
  std::uint64_t got = 0;
  if (inner == kPlain) {
    std::uint8_t hdr[9] = {'D'};
    auto c = count();
    std::copy(c.begin(), c.end(), hdr + 1);
    asio::write(s, asio::buffer(hdr));
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      got += n;
      if (ec) break;
    }
    return got == kBulk;
  }
  static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s.native_handle());
  if (SSL_connect(ssl) == 1) {
    auto c = count();
    SSL_write(ssl, c.data(), 8);
    for (int n; (n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()))) > 0;) got += static_cast<std::uint64_t>(n);
  }
  SSL_free(ssl);
  return got == kBulk;
}

void BM_Download(benchmark::State& state) {
  auto route = static_cast<Route>(state.range(0));
  auto inner = static_cast<Inner>(state.range(1));
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::uint16_t target = inner == kPlain ? w.bulk.Port() : w.tls.port();
  asio::io_context io;
  std::vector<char> chunk(256 * 1024);
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = route == kNone ? 0 : w.core->cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    try {
      tcp::socket s = dial(io, route, target);
      if (!download(s, inner, chunk)) {
        state.SkipWithError("short download");
        return;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (route != kNone) cpu += w.core->cpuSeconds() - cpuBefore;
  }
  const double bytes = static_cast<double>(state.iterations() * kBulk);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(kRouteNames[route]) + (inner == kTls ? ", inner TLS 1.3" : ", inner plain"));
  const double rate = seconds > 0 ? bytes / seconds : 0;
  state.counters["MiB_per_s"] = rate / (1 << 20);
  if (route == kNone) gNone[inner] = rate;
  if (route != kNone) {
    state.counters["core_cpu_s_per_GiB"] = cpu / (bytes / (1ull << 30));
    if (gNone[inner] > 0) state.counters["of_none"] = rate / gNone[inner];
  }
}

}  // namespace

BENCHMARK(BM_Download)
    ->ArgsProduct({{kNone, kDirect, kTunnel, kVision}, {kTls, kPlain}})
    ->ArgNames({"route", "plain"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
