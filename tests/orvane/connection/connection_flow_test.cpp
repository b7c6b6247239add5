// The connect task in this process, on a clock whose pauses pass at once: a core that starts but
// carries nothing is verified for the whole minute, then explained by the direct path; and a
// disconnect wakes the verification out of its pause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "connection_world.h"
#include "orvane/connection/connection.h"
#include "orvane/state.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Pauses pass at once and move the time on by a long stride, so that a minute of verification
// takes three checks (each check through the core's dial retries takes real seconds).
class StridingClock final : public ConnectionClock {
 public:
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed(); }
  int64_t unixMillis() override { return 1700000000000 + elapsed().count(); }
  void sleepFor(std::chrono::milliseconds d, const std::function<bool()>& wake) override {
    if (!wake()) ms_ += d.count() > 0 ? 31000 : 0;
  }
  void notify() override {}
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(ms_.load()); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms_{0};
};

struct Flow {
  ConnectionWorld w;
  std::string home;
  Flow() {
    char tmpl[] = "/tmp/orvane-conn-XXXXXX";
    home = ::mkdtemp(tmpl);
    for (const auto& item : w.env(w.directWorks())) {
      size_t eq = item.find('=');
      ::setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
    }
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    loadState();
  }
  ~Flow() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::string log() const {
    std::ifstream f(dataDir + "/orvane.log", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

Flow& flow() {
  static Flow f;
  return f;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The placeholder takes the connection and hangs up, which the probe reads as the server not
// knowing this device yet ("rejected"): that code stands whatever the direct path says.
TEST(ConnectionFlow, ACoreThatCarriesNothingIsCheckedForAMinuteAndRejectedStands) {
  Flow& f = flow();
  ASSERT_TRUE(f.w.ds.ok());
  auto clock = std::make_shared<StridingClock>();
  setConnectionClock(clock);
  setDirectCheckURLs(f.w.nothingWorks());
  size_t before = f.log().size();
  vpnStart(f.w.placeholderLink());
  VpnStatus s = vpnStatus();
  std::string log = f.log().substr(before);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "rejected");
  EXPECT_GE(clock->elapsed(), 60s);
  EXPECT_LT(clock->elapsed(), 100s);
  // The progress text counted the seconds; one log line per new probe code.
  EXPECT_EQ(s.detail, "Сервер ещё получает ключ этого устройства (до 30 секунд)… 31 с");
  EXPECT_EQ(count(log, "подключение: проверка 1 не прошла (rejected)"), 1u) << log;
  EXPECT_EQ(count(log, "не прошла ("), 1u) << log;
  EXPECT_NE(log.find("подключение: ошибка rejected"), std::string::npos) << log;
  EXPECT_EQ(trafficNow(), "");
  vpnStop();
  setConnectionClock(nullptr);
  setDirectCheckURLs({});
}

TEST(ConnectionFlow, StopWakesTheVerificationAndTheConnectChangesNothingAfterIt) {
  Flow& f = flow();
  setConnectionClock(nullptr);  // the real clock: its 3 s pause must end early
  std::thread connect([&] { vpnStart(f.w.placeholderLink()); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((vpnStatus().detail.empty() || vpnStatus().detail == "Подключаемся к серверу…") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(vpnStatus().state, "connecting");
  int64_t gen = connectionGeneration();
  auto asked = std::chrono::steady_clock::now();
  vpnStop();
  EXPECT_EQ(vpnStatus().state, "off");
  connect.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_EQ(connectionGeneration(), gen + 1);
  VpnStatus s = vpnStatus();
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.detail, "");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(trafficNow(), "");
}

}  // namespace
}  // namespace orvane::testing
