// The direct path of the local proxy core against no proxy at all, on loopback: bulk bytes down
// and up through the SOCKS and HTTP CONNECT listeners (direct exit) and straight to the peer, and
// wrk's requests per second straight to an origin and through the HTTP listener. Proxied runs
// report their share of the direct figure measured just before them ("of_direct").
//
//   scripts/build release --target bench_direct_path && build/release/bench/proxy/bench_direct_path
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "loopback_load/bulk_peer.h"
#include "loopback_load/http_origin.h"
#include "loopback_load/local_core.h"
#include "loopback_load/wrk_run.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint64_t kBulk = 256ull << 20;

constexpr const char* kConfig = R"({
  "log": {"loglevel": "error", "access": "none"},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": 10808, "protocol": "socks", "settings": {"auth": "noauth"}},
    {"tag": "http-in", "listen": "127.0.0.1", "port": 10809, "protocol": "http"}
  ],
  "outbounds": [{"tag": "direct", "protocol": "freedom"}]
})";

enum Route { kDirect, kSocks, kHttpConnect };
const char* const kRouteNames[] = {"direct", "socks", "http_connect"};
enum Direction { kDown, kUp };

// One world for the whole program: the peers and the core live until it exits.
struct World {
  loopback_load::BulkPeer bulk;
  loopback_load::HttpOrigin origin{1024};
  std::unique_ptr<loopback_load::LocalCore> core = loopback_load::StartLocalCore(kConfig);
};
World& world() {
  static World w;
  return w;
}

// Bytes per second of the direct runs, by direction, for the proxied runs' share.
std::array<double, 2> gDirectBulk{};
double gDirectRequests = 0;

// Connects to the bulk peer by the route; throws on a failed handshake.
tcp::socket dial(asio::io_context& io, Route route) {
  World& w = world();
  std::uint16_t peer = w.bulk.Port();
  tcp::socket s(io);
  std::uint16_t port = route == kDirect ? peer : w.core->tcpPorts.at(route == kSocks ? "socks-in" : "http-in");
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.set_option(tcp::no_delay(true));
  if (route == kSocks) {
    const std::uint8_t hello[] = {5, 1, 0};
    asio::write(s, asio::buffer(hello));
    std::uint8_t method[2];
    asio::read(s, asio::buffer(method));
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("socks: no method");
    const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(peer >> 8),
                                static_cast<std::uint8_t>(peer & 0xff)};
    asio::write(s, asio::buffer(req));
    std::uint8_t reply[4];
    asio::read(s, asio::buffer(reply));
    if (reply[1] != 0) throw std::runtime_error("socks: refused");
    std::size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) {
      std::uint8_t len;
      asio::read(s, asio::buffer(&len, 1));
      rest = len + 2u;
    }
    std::vector<std::uint8_t> skip(rest);
    asio::read(s, asio::buffer(skip));
  } else if (route == kHttpConnect) {
    std::string authority = "127.0.0.1:" + std::to_string(peer);
    asio::write(s, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    std::string reply(39, '\0');  // "HTTP/1.1 200 Connection established" CR LF CR LF
    asio::read(s, asio::buffer(reply));
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0) throw std::runtime_error("connect: " + reply);
  }
  return s;
}

// One bulk transfer; returns false on a short or failed one.
bool transfer(tcp::socket& s, Direction dir, std::vector<char>& chunk) {
  std::uint8_t hdr[9] = {static_cast<std::uint8_t>(dir == kDown ? 'D' : 'U')};
  for (int i = 0; i < 8; ++i) hdr[8 - i] = static_cast<std::uint8_t>(kBulk >> (8 * i));
  asio::write(s, asio::buffer(hdr));
  boost::system::error_code ec;
  if (dir == kDown) {
    std::uint64_t got = 0;
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      got += n;
      if (ec) break;
    }
    return ec == asio::error::eof && got == kBulk;
  }
  for (std::uint64_t left = kBulk; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    asio::write(s, asio::buffer(chunk.data(), n));
    left -= n;
  }
  char ack = 0;
  asio::read(s, asio::buffer(&ack, 1), ec);
  return !ec && ack == 'K';
}

void BM_Bulk(benchmark::State& state) {
  auto route = static_cast<Route>(state.range(0));
  auto dir = static_cast<Direction>(state.range(1));
  if (!world().core->error.empty()) {
    state.SkipWithError(world().core->error.c_str());
    return;
  }
  asio::io_context io;
  std::vector<char> chunk(256 * 1024, 'u');
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    try {
      tcp::socket s = dial(io, route);
      if (!transfer(s, dir, chunk)) {
        state.SkipWithError("short transfer");
        return;
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
  state.SetLabel(std::string(kRouteNames[route]) + (dir == kDown ? " down" : " up"));
  double rate = seconds > 0 ? static_cast<double>(state.iterations() * kBulk) / seconds : 0;
  state.counters["MiB_per_s"] = rate / (1 << 20);
  if (route == kDirect) gDirectBulk[dir] = rate;
  if (route != kDirect && gDirectBulk[dir] > 0) state.counters["of_direct"] = rate / gDirectBulk[dir];
}

void BM_Wrk(benchmark::State& state) {
  auto route = static_cast<Route>(state.range(0));
  World& w = world();
  loopback_load::WrkOptions o;
  std::string authority = "127.0.0.1:" + std::to_string(w.origin.Port());
  if (route == kDirect) {
    o.connectPort = w.origin.Port();
    o.target = "/x";
  } else {
    o.connectPort = w.core->tcpPorts.at("http-in");
    o.target = "http://" + authority + "/x";
    o.host = authority;
    o.proxyKeepAlive = true;
  }
  o.threads = 2;
  o.connections = 32;
  o.seconds = 5;
  for (auto _ : state) {
    auto r = loopback_load::RunWrk(o);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    if (r.SocketErrors() + r.statusErrors > 0) {
      state.SkipWithError("wrk saw errors");
      return;
    }
    state.SetIterationTime(static_cast<double>(r.durationUs) / 1e6);
    double rps = r.RequestsPerSecond();
    state.counters["req_per_s"] = rps;
    if (route == kDirect) gDirectRequests = rps;
    if (route != kDirect && gDirectRequests > 0) state.counters["of_direct"] = rps / gDirectRequests;
  }
  state.SetLabel(route == kDirect ? "wrk direct to origin" : "wrk through http-in");
}

}  // namespace

BENCHMARK(BM_Bulk)
    ->ArgsProduct({{kDirect, kSocks, kHttpConnect}, {kDown, kUp}})
    ->ArgNames({"route", "up"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_Wrk)->ArgName("route")->Arg(kDirect)->Arg(kHttpConnect)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
