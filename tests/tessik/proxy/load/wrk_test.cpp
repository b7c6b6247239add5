// wrk, a real load generator, through the HTTP listener of a core started from JSON (direct
// exit) to a keep-alive origin on loopback: no socket errors and no failed answers, every answer
// wrk counted served by the origin, descriptors back to their baseline after each run, and
// memory that levels off across two consecutive runs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "loopback_load/http_origin.h"
#include "loopback_load/local_core.h"
#include "loopback_load/wrk_run.h"

// Memory the sanitizer parks after a free (256 MiB by default) would pass for growth between runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

using namespace std::chrono_literals;
using loopback_load::WrkOptions;

constexpr const char* kConfig = R"({
  "log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{"tag": "http-in", "listen": "127.0.0.1", "port": 10809, "protocol": "http"}],
  "outbounds": [{"tag": "direct", "protocol": "freedom"}]
})";

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the listing's own
  }
  return n;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// The descriptor count once it is back at `baseline`, or the last one seen after a generous wait
// (connections wind down on their own tasks after the client has gone).
int settledDescriptors(int baseline) {
  int n = openDescriptors();
  for (auto until = std::chrono::steady_clock::now() + 30s; n > baseline && std::chrono::steady_clock::now() < until;
       n = openDescriptors())
    std::this_thread::sleep_for(50ms);
  return n;
}

// The descriptor count once it has stayed the same for half a second.
int steadyDescriptors() {
  int last = openDescriptors(), same = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; same < 10 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    int n = openDescriptors();
    same = n == last ? same + 1 : 0;
    last = n;
  }
  return last;
}

struct Case {
  const char* name;
  bool proxyKeepAlive;  // the client sends "Proxy-Connection: keep-alive"
};

class WrkThroughHttpListener : public ::testing::TestWithParam<Case> {};

TEST_P(WrkThroughHttpListener, RunsCleanAndGivesBackWhatItTook) {
  loopback_load::HttpOrigin origin(1024);
  auto core = loopback_load::StartLocalCore(kConfig);
  ASSERT_TRUE(core->error.empty()) << core->error;
  ASSERT_TRUE(core->tcpPorts.count("http-in"));

  WrkOptions o;
  o.connectPort = core->tcpPorts["http-in"];
  std::string authority = "127.0.0.1:" + std::to_string(origin.Port());
  o.target = "http://" + authority + "/x";
  o.host = authority;
  o.proxyKeepAlive = GetParam().proxyKeepAlive;
  o.countNon2xx = true;
  o.threads = 2;
  o.connections = 32;
  o.seconds = 3;

  // A short first run: each of the core's event loops makes its poller the first time a
  // connection lands on it, and those belong to the baseline, not to a run.
  WrkOptions warmUp = o;
  warmUp.seconds = 1;
  ASSERT_TRUE(loopback_load::RunWrk(warmUp).ok);

  const int baseline = steadyDescriptors();
  const long rss0 = rssKiB();
  long rss[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    std::uint64_t servedBefore = origin.Served();
    auto r = loopback_load::RunWrk(o);
    ASSERT_TRUE(r.ok) << r.error << "\n" << r.output;
    EXPECT_GT(r.requests, 0u) << r.output;
    EXPECT_EQ(r.SocketErrors(), 0u) << r.output;
    EXPECT_EQ(r.statusErrors, 0u) << r.output;
    EXPECT_EQ(r.non2xx, 0u) << r.output;
    EXPECT_EQ(origin.Refused(), 0u);
    // wrk stops with at most one request in flight per connection: the origin may have answered
    // those too, but never fewer than wrk counted.
    std::uint64_t served = origin.Served() - servedBefore;
    EXPECT_GE(served, r.requests);
    EXPECT_LE(served, r.requests + static_cast<std::uint64_t>(o.connections));

    EXPECT_EQ(settledDescriptors(baseline), baseline);
    EXPECT_EQ(origin.Open(), 0);
    rss[run] = rssKiB();
    std::printf("run %d: %llu requests (%.0f/s), rss %ld KiB -> %ld KiB\n", run + 1,
                static_cast<unsigned long long>(r.requests), r.RequestsPerSecond(), rss0, rss[run]);
  }
  // The first run warms pools and allocator caches; a second run of the same load must not
  // keep growing at that pace. A generous bound: half the first run's growth plus 32 MiB.
  long firstGrowth = std::max(rss[0] - rss0, 0L);
  EXPECT_LE(rss[1] - rss[0], firstGrowth / 2 + 32 * 1024) << "rss " << rss0 << " -> " << rss[0] << " -> " << rss[1];
}

INSTANTIATE_TEST_SUITE_P(Clients, WrkThroughHttpListener,
                         ::testing::Values(Case{"ProxyKeepAlive", true}, Case{"PlainHttp11", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
