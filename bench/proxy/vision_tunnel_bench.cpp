// Downloads through the tunnel on loopback, in one run: an inner TLS 1.3 stream and an inner
// plain stream, each fetched with no proxy, through the core's direct exit, and through the core
// over VLESS + REALITY to the devstack's tunnel server (in this process) without a flow and with
// the Vision flow. The core is the `tessik` tool in a process of its own, so its CPU time per GiB
// is the client's cost of each path ("core_cpu_s_per_GiB"); "of_none" is the share of the
// no-proxy rate of the same inner stream.
//
//   scripts/build release --target bench_vision_tunnel && build/release/bench/proxy/bench_vision_tunnel
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_load/bulk_peer.h"
#include "pki.h"
#include "tessik/proxy/vless/peers.h"
#include "tunnel_world.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace bench_proxy;

constexpr std::uint64_t kBulk = 256ull << 20;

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

std::string coreConfig(TunnelServer& tunnel) {
  std::string inbounds;
  for (int r = kDirect; r <= kVision; ++r) inbounds += std::string(inbounds.empty() ? "" : ",") + SocksInbound(kInbounds[r]);
  return R"({
  "log": {"loglevel": "error", "access": "none"},
  "inbounds": [)" + inbounds + R"(],
  "outbounds": [)" + tunnel.outbound("tunnel", "") + "," + tunnel.outbound("vision", "zelt-mork-vision") + R"(,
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
  TunnelServer tunnel;
  std::unique_ptr<CoreProcess> core;
  std::array<std::uint16_t, 4> socks{};
  std::string error;

  World() {
    ::signal(SIGPIPE, SIG_IGN);
    if (!tunnel.start(error)) return;
    core = std::make_unique<CoreProcess>(coreConfig(tunnel));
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
  if (route == kNone) {
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), target));
  } else {
    tessik::testing::SocksConnect(s, world().socks[route], "127.0.0.1", target);
  }
  s.set_option(tcp::no_delay(true));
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
