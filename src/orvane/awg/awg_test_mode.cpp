// The run mode "--awgtest uuid outPath": the AmneziaWG path on its own — helper, core on the
// test ports, three probes — with the findings written to a file.
#include <chrono>
#include <cstdio>
#include <string>

#include "orvane/awg/awg.h"
#include "orvane/awg/helper.h"
#include "orvane/probe/probe.h"
#include "orvane/run_modes.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"
#include "orvane/xcfg/config_builder.h"
#include "platform/signals.h"
#include "tessik/core/instance.h"
#include "tessik/infra/conf/loader.h"

namespace orvane {
namespace {

constexpr int kTestSocksPort = 10928;
constexpr int kTestHttpPort = 10929;

}  // namespace

int runAwgTest(const std::string& uuid, const std::string& outPath) {
  // Ctrl+C or a termination cuts the 45 s hold short instead of leaving the helper behind.
  // Blocked before any thread starts, so every thread of ours inherits the block.
  platform::BlockTerminationSignals();

  loadState();
  std::string out;
  auto save = [&] { writeFileAtomic(outPath, out); };

  // The user id goes into a link: anything but a UUID could change what the link says.
  if (!awg::isUUID(uuid)) {
    out = "startAWG error: the user id is not a UUID\n";
    save();
    return 1;
  }
  const std::string host = settings().awgHost;
  const std::string link = "vless://" + uuid + "@" + host +
                           ":443?type=tcp&security=reality&encryption=none&sni=awg.invalid&fp=chrome"
                           "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=00#AT";
  awg::LinkTarget target = awg::awgFor(link);
  if (!target.server) {
    out = "startAWG error: no AmneziaWG server record for \"" + host + "\"\n";
    save();
    return 1;
  }
  if (auto err = awg::startAWG(*target.server, target.uuid, target.host)) {
    out = "startAWG error: " + *err + "\n";
    save();
    return 1;
  }

  std::string coreError;
  std::shared_ptr<tessik::core::Instance> inst;
  xcfg::BuildResult built = xcfg::Build(link, true, kTestSocksPort, kTestHttpPort);
  awg::ViaResult via;
  if (built.error) {
    coreError = built.error->code + ": " + built.error->detail;
  } else if (via = awg::viaAWG(built.document); via.error) {
    coreError = *via.error;
  } else if (auto config = tessik::conf::LoadConfig("json", std::string_view(via.document)); !config.Ok()) {
    coreError = config.error().String();
  } else if (auto made = tessik::core::Instance::New(*config); !made.Ok()) {
    coreError = made.error().String();
  } else {
    inst = *made;
    if (auto err = inst->Start()) {
      coreError = err.String();
      (void)inst->Close();
      inst.reset();
    }
  }

  if (!coreError.empty()) {
    out = "tessik error: " + coreError + "\n";
  } else {
    const std::string socks = "127.0.0.1:" + std::to_string(kTestSocksPort);
    for (int i = 1; i <= 3; ++i) {
      probe::Result r = probe::Check(socks, std::chrono::seconds(15));
      char line[512];
      std::snprintf(line, sizeof line, "probe %d: ok=%s code=%s ip=%s ms=%lld\n", i, r.OK ? "true" : "false",
                    r.Code.c_str(), r.ExitIP.c_str(), static_cast<long long>(r.Ms));
      out += line;
    }
    save();
    platform::WaitTerminationSignalFor(std::chrono::seconds(45));
    (void)inst->Close();
  }
  awg::stopAWG();
  save();
  return coreError.empty() ? 0 : 1;
}

}  // namespace orvane
