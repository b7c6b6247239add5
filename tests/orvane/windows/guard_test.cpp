// The guard mode of the real orvane.exe on Windows: started for a process, it waits for that
// process to end and then puts the Internet Settings back when they are still the program's
// own, or leaves the user's own settings alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/internet_settings.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "program.h"

namespace {

using namespace std::chrono_literals;

constexpr char kSleeperVar[] = "ORVANE_TEST_SLEEPER";

// Restores the settings this test found, whatever happens in it.
struct SettingsKeeper {
  platform::InternetSettingsValues saved;
  SettingsKeeper() { platform::ReadInternetSettings("", &saved); }
  ~SettingsKeeper() {
    std::string error;
    platform::WriteInternetSettings("", saved, &error);
  }
};

TEST(WinGuard, RepairsOnlyOurOwnSettingsAfterTheWatchedProcessIsKilled) {
  struct Case {
    const char* name;
    const char* backup;  // the state's proxyBackup; nullptr: none
    platform::InternetSettingsValues during, after;
  } cases[] = {
      {"our proxy with a backup",
       R"({"enable": 0, "server": "10.1.1.1:3128", "override": "<local>"})",
       {1, "127.0.0.1:10809", "localhost;127.*", ""},
       {0, "10.1.1.1:3128", "<local>", ""}},
      {"our proxy without a backup", nullptr, {1, "127.0.0.1:10809", "", ""}, {0, "", "", ""}},
      {"the user's own proxy",
       nullptr,
       {1, "10.2.2.2:8080", "<local>", ""},
       {1, "10.2.2.2:8080", "<local>", ""}},
  };
  SettingsKeeper keep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string appData = ::testing::TempDir() + "orvane-guard-" + std::to_string(&c - cases);
    const std::string data = appData + "\\Orvane";
    ASSERT_TRUE(platform::MakeDirs(data));
    std::string state = R"({"session": "", "ui": {}, "bools": {})";
    if (c.backup) state += std::string(R"(, "proxyBackup": )") + c.backup;
    state += "}";
    {
      platform::File f = platform::File::Open(data + "\\state.json", platform::File::Mode::kCreate);
      ASSERT_TRUE(f.WriteAll(state) && f.Close());
    }
    std::string error;
    ASSERT_TRUE(platform::WriteInternetSettings("", c.during, &error)) << error;

    platform::SpawnOptions sleeper;
    sleeper.argv = {platform::exePath(), "--gtest_filter=WinGuard.Sleeper"};
    sleeper.extraEnv = {std::string(kSleeperVar) + "=1"};
    sleeper.stdoutFile = sleeper.stderrFile = platform::kNullDevice;
    platform::Pid watched = platform::Spawn(sleeper, &error);
    ASSERT_GT(watched, 0) << error;

    platform::SpawnOptions guard;
    guard.argv = {wintest::orvaneExe(), "--guard", std::to_string(watched)};
    guard.extraEnv = {"APPDATA=" + appData};
    guard.stdoutFile = guard.stderrFile = platform::kNullDevice;
    platform::Pid guardPid = platform::Spawn(guard, &error);
    ASSERT_GT(guardPid, 0) << error;
    std::this_thread::sleep_for(1s);
    // The guard is still waiting: nothing is repaired while the watched process lives.
    EXPECT_FALSE(platform::WaitProcess(guardPid, 0ms).has_value());

    ASSERT_TRUE(platform::KillProcess(watched, false));
    platform::WaitProcess(watched, 30s);
    EXPECT_EQ(platform::WaitProcess(guardPid, 60s), 0);

    platform::InternetSettingsValues now;
    ASSERT_TRUE(platform::ReadInternetSettings("", &now));
    EXPECT_EQ(now.ProxyEnable, c.after.ProxyEnable);
    EXPECT_EQ(now.ProxyServer, c.after.ProxyServer);
    EXPECT_EQ(now.ProxyOverride, c.after.ProxyOverride);
  }
}

// Not a test of its own: the process the guard above watches.
TEST(WinGuard, Sleeper) {
  if (!std::getenv(kSleeperVar)) GTEST_SKIP() << "only as the watched process";
  Sleep(120000);
}

}  // namespace
