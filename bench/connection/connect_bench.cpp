// Connect to "on" on loopback: vpnStart against the devstack's tunnel server (test connection,
// core start, verification through the tunnel, proxy switch) until it returns with the state
// "on", then vpnStop outside the timing. The program's data and proxy settings live in a
// temporary folder; GNOME's settings are kept out through the keyfile backend. The spread is the
// fastest and slowest of the repeated connects beside their median.
//
//   scripts/build release --target bench_connect && build/release/bench/connection/bench_connect
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvane/connection/connection.h"
#include "orvane/state.h"
#include "platform/process.h"

namespace {

using Json = nlohmann::json;

struct World {
  platform::Pid devstack = -1;
  std::string home, link, error;

  World() {
    char tmpl[] = "/tmp/orvane-connect-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    int fds[2];
    if (::pipe(fds) != 0) {
      error = "pipe";
      return;
    }
    platform::SpawnOptions o;
    o.argv = {ORVANE_DEVSTACK_EXE, "--state", home + "/devstack"};
    o.stdoutFd = fds[1];
    devstack = platform::Spawn(o, &error);
    ::close(fds[1]);
    std::string line;
    char ch;
    while (devstack > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    Json ds = Json::parse(line, nullptr, false);
    if (!ds.is_object()) {
      error = "the devstack printed no line";
      return;
    }
    std::string origin = ds["service"], ca = ds["caFile"], resolve = ds["resolve"];
    std::string port = origin.substr(origin.rfind(':') + 1);
    auto at = [&](const char* host) { return std::string(host) + ":" + port; };
    std::string check = at("check.orvane.test");
    ::setenv("ORVANE_DEV_SERVICE_ORIGIN", origin.c_str(), 1);
    ::setenv("ORVANE_DEV_EXTRA_CA_FILE", ca.c_str(), 1);
    ::setenv("ORVANE_DEV_RESOLVE", resolve.c_str(), 1);
    ::setenv("ORVANE_DEV_CHECK_HOSTS", (check + "," + at("check2.orvane.test") + "," + check + "," + check).c_str(), 1);
    ::setenv("ORVANE_DEV_TRACE_HOST", check.c_str(), 1);
    ::setenv("ORVANE_DEV_IP_ECHO_HOST", at("ip.orvane.test").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    orvane::loadState();

    // A user with one device and its access link, asked of the service the way the page does.
    auto curl = [&](const std::string& path, const std::string& body) {
      platform::SpawnOptions c;
      c.argv = {"curl", "-sS", "--max-time", "10", "--cacert", ca, "--resolve", resolve.substr(0, resolve.find(',')),
                "-b", home + "/jar", "-c", home + "/jar", "-H", "Content-Type: application/json", origin + path};
      if (!body.empty()) c.argv.insert(c.argv.end() - 1, {"-d", body});
      std::string out, err;
      platform::RunCaptured(c, std::chrono::seconds(15), &out, &err);
      return Json::parse(out, nullptr, false);
    };
    curl("/api/user/register", R"({"email":"bench@example.test","password":"correct-horse",)"
                               R"("passwordRepeat":"correct-horse","selectedPlan":"m1","selectedDevices":1})");
    Json dev = curl("/api/user/devices", R"({"name":"Windows PC","platform":"windows"})");
    std::string id = dev.is_object() && dev["device"].is_object() ? dev["device"].value("id", "") : "";
    Json cfg = curl("/api/user/devices/" + id + "/config/country/nl", "");
    link = cfg.is_object() ? cfg.value("link", "") : "";
    if (link.empty()) error = "no access link from the service";
  }
  ~World() {
    if (devstack > 0) {
      platform::KillProcess(devstack, true);
      platform::WaitProcess(devstack);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ConnectToOn(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    orvane::vpnStart(w.link);
    auto took = std::chrono::steady_clock::now() - start;
    orvane::VpnStatus reached = orvane::vpnStatus();
    orvane::vpnStop();
    if (reached.state != "on") {
      // "port_busy": another program holds the local proxy ports (a test run, say).
      state.SkipWithError(("the connect ended in " + reached.state + " (" + reached.error + ")").c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
BENCHMARK(BM_ConnectToOn)
    ->UseManualTime()
    ->Iterations(1)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

// 15 connects unless --benchmark_repetitions says otherwise (a later flag wins).
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repeats[] = "--benchmark_repetitions=15";
  args.insert(args.begin() + 1, repeats);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
