// tessik: runs one core instance from a JSON configuration file until a termination request
// (SIGINT, SIGTERM or SIGHUP; on Windows a console control event), with the core log on the
// console. Tests, benchmarks and anyone debugging a configuration use it.
//
//   tessik -c config.json     (also: --config config.json, or the file name alone)
//
// Once started it prints one line per listener on standard output, "listening <tag> <addr>",
// where <addr> is "tcp:127.0.0.1:10808" or "udp:..." (the bound port, also for port 0). On a
// termination request, before it stops, it prints one "stat <name> <value>" line per traffic
// counter (sorted).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "platform/signals.h"
#include "tessik/app/proxyman/inbound/always_on.h"
#include "tessik/core/instance.h"
#include "tessik/features/inbound/inbound.h"
#include "tessik/features/stats/stats.h"
#include "tessik/infra/conf/loader.h"

namespace {

int usage() {
  std::cerr << "usage: tessik -c <config.json>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before any thread exists, so only the wait below sees them.
  platform::BlockTerminationSignals();

  std::string path;
  if (argc == 3 && (std::string(argv[1]) == "-c" || std::string(argv[1]) == "--config")) {
    path = argv[2];
  } else if (argc == 2 && argv[1][0] != '-') {
    path = argv[1];
  } else {
    return usage();
  }

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "tessik: cannot read " << path << "\n";
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string doc = bytes.str();

  auto config = tessik::conf::LoadConfig("json", std::string_view(doc));
  if (!config.Ok()) {
    std::cerr << "tessik: " << config.error().String() << "\n";
    return 1;
  }
  auto inst = tessik::core::Instance::New(*config);
  if (!inst.Ok()) {
    std::cerr << "tessik: failed to create the instance > " << inst.error().String() << "\n";
    return 1;
  }
  if (auto err = (*inst)->Start()) {
    std::cerr << "tessik: failed to start > " << err.String() << "\n";
    (void)(*inst)->Close();
    return 1;
  }
  // The core log thread flushes standard output after each of its lines, so the listening lines
  // are written in one piece: a reader never sees half of one.
  std::string lines;
  if (auto manager = (*inst)->GetFeature<tessik::features::inbound::Manager>()) {
    for (const auto& h : manager->ListHandlers({})) {
      auto* always = dynamic_cast<tessik::proxyman::inbound::AlwaysOnInboundHandler*>(h.get());
      if (!always) continue;
      for (const auto& addr : always->Addrs()) lines += "listening " + h->Tag() + " " + addr.String() + "\n";
    }
  }
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);

  platform::WaitTerminationSignal();
  if (auto stats = (*inst)->GetFeature<tessik::features::stats::Manager>()) {
    std::map<std::string, long long> values;
    stats->Get().VisitCounters([&](const std::string& name, tessik::stats::Counter& c) {
      values[name] = static_cast<long long>(c.Value());
      return true;
    });
    std::string text;
    for (const auto& [name, value] : values) text += "stat " + name + " " + std::to_string(value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  tessik::Error err = (*inst)->Close();
  if (err) std::cerr << "tessik: " << err.String() << "\n";
  // Closing stops the listeners; connections still in flight keep their coroutines parked on the
  // shared pool, and nothing would unwind them during exit (leak checkers then turn a clean stop
  // into a failure). The kernel ends those connections with the process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
