// The connect task in this process, on a clock whose pauses pass at once: a core that starts but
// carries nothing is verified for the whole minute, then explained by the direct path; and a
// disconnect wakes the verification out of its pause.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "support/connection_world.h"
#include "orvane/connection/connection.h"
#include "orvane/state.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Pauses pass at once and move the time on by a stride (by default a long one, so that a minute
// of verification takes three checks, each through the core's dial retries taking real seconds).
// onPause, when set, runs after each pause: the world changing while the program waits.
class StridingClock final : public ConnectionClock {
 public:
  explicit StridingClock(int64_t strideMs = 31000) : stride_(strideMs) {}
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed(); }
  int64_t unixMillis() override { return 1700000000000 + elapsed().count(); }
  void sleepFor(std::chrono::milliseconds d, const std::function<bool()>& wake) override {
    if (wake() || d.count() <= 0) return;
    ms_ += stride_;
    if (onPause) onPause();
  }
  void notify() override {}
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(ms_.load()); }
  std::function<void()> onPause;

 private:
  const int64_t stride_;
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

// The process ends as the program does: it waits for any watch still inside a check. A watch
// left checking through libcurl while OpenSSL's exit handlers free its tables reads freed memory.
class WatchesEndBeforeExit final : public ::testing::Environment {
 public:
  void TearDown() override {
    flow();
    vpnStopBlocking();
  }
};
[[maybe_unused]] ::testing::Environment* const kWatchesEnd =
    ::testing::AddGlobalTestEnvironment(new WatchesEndBeforeExit);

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

// A tunnel server that lets the device in only from the eighth check on (it is still receiving the
// device's key): "rejected" meanwhile, logged once, the detail counting the seconds; then "on".
TEST(ConnectionFlow, ADeviceLetInLateIsOnAfterItsRejectedChecks) {
  Flow& f = flow();
  const std::string email = "late.key@example.test";
  const std::string link = f.w.accessLink(email, "fi");
  ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
  ASSERT_TRUE(f.w.letThrough(email, false));
  auto clock = std::make_shared<StridingClock>(3000);
  // Owned by the clock: the watch started on "on" may still pause once after the test is over.
  struct Seen {
    std::atomic<int> pauses{0};
    std::vector<std::string> details;  // written by the connect task only (the first seven pauses)
  };
  auto seen = std::make_shared<Seen>();
  clock->onPause = [seen, email, &f] {
    int n = ++seen->pauses;
    if (n <= 7) seen->details.push_back(vpnStatus().detail);
    if (n == 7) f.w.letThrough(email, true);
  };
  const std::vector<std::string>& details = seen->details;
  setConnectionClock(clock);
  setDirectCheckURLs(f.w.directWorks());
  size_t before = f.log().size();
  vpnStart(link);
  VpnStatus s = vpnStatus();
  std::string log = f.log().substr(before);
  EXPECT_EQ(s.state, "on") << log;
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.detail, "");
  EXPECT_EQ(s.exitIP, "127.0.0.1 (NL)");
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[0], "Сервер ещё получает ключ этого устройства (до 30 секунд)… 0 с");
  EXPECT_EQ(details[1], "Сервер ещё получает ключ этого устройства (до 30 секунд)… 3 с");
  EXPECT_EQ(count(log, "подключение: проверка 1 не прошла (rejected)"), 1u) << log;
  EXPECT_EQ(count(log, "не прошла ("), 1u) << log;
  EXPECT_NE(log.find("подключение: прошло с попытки 8 за 21 с"), std::string::npos) << log;
  EXPECT_NE(trafficNow(), "");
  vpnStop();
  EXPECT_EQ(trafficNow(), "");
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
  if (vpnStatus().state != "connecting") {
    VpnStatus s = vpnStatus();
    vpnStop();
    connect.join();
    FAIL() << "the attempt ended before verification: " << s.state << " " << s.error << "\n" << f.log();
  }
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

// An attempt may set the kill switch for itself (the self-test fails a connect without it): the
// override decides how the failure ends, and the user's stored setting is neither obeyed nor
// changed.
TEST(ConnectionFlow, AnAttemptsKillSwitchOverrideLeavesTheStoredSettingAlone) {
  Flow& f = flow();
  setConnectionClock(nullptr);
  setDirectCheckURLs(f.w.directWorks());
  struct Case {
    std::optional<bool> stored;
    std::optional<bool> override;
    const char* state;
  } cases[] = {
      {true, std::nullopt, "blocked"},
      {true, false, "error"},
      {false, true, "blocked"},
      {std::nullopt, false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("stored ") + (c.stored ? (*c.stored ? "on" : "off") : "none") + ", override " +
                 (c.override ? (*c.override ? "on" : "off") : "none"));
    {
      std::lock_guard lk(stMu);
      st.Bools.erase("killSwitch");
      if (c.stored) st.Bools["killSwitch"] = *c.stored;
      saveState();
    }
    vpnStart(f.w.closedLink(), ConnectOverrides{.killSwitch = c.override});
    VpnStatus s = vpnStatus();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.error, "server_unreachable");
    {
      std::lock_guard lk(stMu);
      auto k = st.Bools.find("killSwitch");
      EXPECT_EQ(k == st.Bools.end() ? std::nullopt : std::optional<bool>(k->second), c.stored);
    }
    vpnStop();
    std::ifstream in(dataDir + "/state.json", std::ios::binary);
    State saved;
    ASSERT_TRUE(decodeState(std::string(std::istreambuf_iterator<char>(in), {}), &saved));
    auto k = saved.Bools.find("killSwitch");
    EXPECT_EQ(k == saved.Bools.end() ? std::nullopt : std::optional<bool>(k->second), c.stored)
        << "the override is never stored";
  }
  setDirectCheckURLs({});
}

// The page's commands run as tasks of their own but take effect in the order it sent them: a
// disconnect sent after a connect wins even when its task is first to run, and a turn that is
// dropped unused, or spent on a reapply with nothing to reapply, holds up none after it.
TEST(ConnectionFlow, CommandsTakeEffectInTheOrderTheyWereSent) {
  flow();
  setConnectionClock(nullptr);
  ConnectionTurn connectTurn = ConnectionTurn::take();
  ConnectionTurn stopTurn = ConnectionTurn::take();
  const int64_t gen = connectionGeneration();
  std::thread stop([t = std::move(stopTurn)]() mutable { vpnStop(std::move(t)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(connectionGeneration(), gen) << "the later disconnect went ahead of the connect";
  vpnStart("vless://nouser.test:443", {}, std::move(connectTurn));  // ends at once: bad_link
  stop.join();
  VpnStatus s = vpnStatus();
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(connectionGeneration(), gen + 2);

  std::optional<ConnectionTurn> dropped(ConnectionTurn::take());
  ConnectionTurn reapplyTurn = ConnectionTurn::take();
  ConnectionTurn lastTurn = ConnectionTurn::take();
  std::atomic<bool> stopped{false};
  std::thread last([&, t = std::move(lastTurn)]() mutable {
    vpnStop(std::move(t));
    stopped = true;
  });
  std::thread reapply([t = std::move(reapplyTurn)]() mutable { EXPECT_FALSE(vpnReapply(std::move(t))); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(stopped) << "a disconnect went ahead of an earlier turn";
  dropped.reset();
  reapply.join();
  last.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(connectionGeneration(), gen + 3);
}

// The program's exit waits for a watch that is busy (as inside a check, which does not heed the
// wake) when it is asked to stop, so the watch never runs on into static destruction. Last here:
// after it this process connects no more.
TEST(ConnectionFlow, ExitReturnsOnlyAfterABusyWatchHasFinished) {
  Flow& f = flow();
  const std::string email = "exit.watch@example.test";
  const std::string link = f.w.accessLink(email, "fi");
  ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;
  ASSERT_TRUE(f.w.letThrough(email, true));
  struct Busy {
    std::atomic<bool> entered{false}, finished{false};
  };
  auto busy = std::make_shared<Busy>();
  auto clock = std::make_shared<StridingClock>(3000);
  // Only the watch pauses while the state is "on"; its first pause keeps it busy for a while.
  clock->onPause = [busy] {
    if (vpnStatus().state != "on" || busy->entered.exchange(true)) return;
    std::this_thread::sleep_for(1500ms);
    busy->finished = true;
  };
  setConnectionClock(clock);
  setDirectCheckURLs(f.w.directWorks());
  vpnStart(link);
  ASSERT_EQ(vpnStatus().state, "on") << f.log();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!busy->entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(busy->entered) << "the watch never paused";
  vpnStopBlocking();
  EXPECT_TRUE(busy->finished) << "the exit returned while the watch was still running";
  EXPECT_EQ(vpnStatus().state, "off");
  EXPECT_EQ(trafficNow(), "");
}

}  // namespace
}  // namespace orvane::testing
