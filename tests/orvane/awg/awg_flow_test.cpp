// The connect task in this process on the AmneziaWG path, on a clock whose pauses pass at once:
// a helper that dies under a running tunnel is not watched itself; the health watch finds the
// tunnel carrying nothing and turns it "degraded", and the disconnect leaves no helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "../connection/connection_world.h"
#include "orvane/awg/helper.h"
#include "orvane/connection/connection.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Every pause passes at once and moves the time on by its own length.
class InstantClock final : public ConnectionClock {
 public:
  std::chrono::steady_clock::time_point now() override { return start_ + std::chrono::milliseconds(ms_.load()); }
  int64_t unixMillis() override { return 1700000000000 + ms_.load(); }
  void sleepFor(std::chrono::milliseconds d, const std::function<bool()>& wake) override {
    if (!wake()) ms_ += d.count();
    // A watch that finds nothing to do must not take every core of the machine meanwhile.
    std::this_thread::sleep_for(10ms);
  }
  void notify() override {}

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms_{0};
};

TEST(AwgFlow, AHelperThatDiesUnderARunningTunnelTurnsItDegraded) {
  ConnectionWorld w;
  ASSERT_TRUE(w.ds.ok());
  char tmpl[] = "/tmp/orvane-awgflow-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  for (const auto& item : w.env(w.directWorks())) {
    size_t eq = item.find('=');
    ::setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
  }
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  loadState();
  setConnectionClock(std::make_shared<InstantClock>());
  setDirectCheckURLs(w.directWorks());

  vpnStart("vless://0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01@" + settings().awgHost +
           ":443?security=reality&sni=www.orvane.test&pbk=AAAA&sid=00#AT");
  ASSERT_EQ(vpnStatus().state, "on") << vpnStatus().error;
  const int helper = awg::helperPid();
  ASSERT_GT(helper, 0);

  ::kill(helper, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (vpnStatus().state != "degraded" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  VpnStatus s = vpnStatus();
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.error, "no_traffic");

  vpnStop();
  EXPECT_EQ(vpnStatus().state, "off");
  EXPECT_EQ(awg::helperPid(), 0);
  EXPECT_FALSE(std::filesystem::exists(dataDir + "/" + awg::kPidFile));
  setConnectionClock(nullptr);
  setDirectCheckURLs({});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace orvane::testing
