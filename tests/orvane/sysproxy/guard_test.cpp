// The guard and the start-up clean-up with the real executable: an application that switched
// our proxy on dies (or hangs and is killed), and its guard puts the user's settings back, or,
// with the user's kill switch on, keeps them on our dead port until the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "orvane/app/app_harness.h"
#include "orvane/state.h"
#include "orvane/sysproxy/system_proxy.h"
#include "platform/internet_settings.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::AppRun;
using testing::readAll;
using testing::waitFor;
using testing::World;

platform::InternetSettingsValues values(uint32_t enable, std::string server, std::string override,
                                        std::string pac = "") {
  platform::InternetSettingsValues v;
  v.ProxyEnable = enable;
  v.ProxyServer = std::move(server);
  v.ProxyOverride = std::move(override);
  v.AutoConfigURL = std::move(pac);
  return v;
}

bool same(const platform::InternetSettingsValues& a, const platform::InternetSettingsValues& b) {
  return a.ProxyEnable == b.ProxyEnable && a.ProxyServer == b.ProxyServer && a.ProxyOverride == b.ProxyOverride &&
         a.AutoConfigURL == b.AutoConfigURL;
}

std::string describe(const platform::InternetSettingsValues& v) {
  return std::to_string(v.ProxyEnable) + " \"" + v.ProxyServer + "\" \"" + v.ProxyOverride + "\" \"" +
         v.AutoConfigURL + "\"";
}

const platform::InternetSettingsValues kOurs =
    values(1, "127.0.0.1:10809", "localhost;127.*;10.*;172.16.*;192.168.*;<local>");

struct Store {
  std::string folder;
  platform::InternetSettingsValues read() const {
    platform::InternetSettingsValues v;
    platform::ReadInternetSettings(folder, &v);
    return v;
  }
  void write(const platform::InternetSettingsValues& v) const {
    std::string error;
    ASSERT_TRUE(platform::WriteInternetSettings(folder, v, &error)) << error;
  }
  bool waitFor(const platform::InternetSettingsValues& want, std::chrono::milliseconds limit) const {
    return testing::waitFor([&] { return same(read(), want); }, limit);
  }
};

// A state file with the user's kill switch as the page stores it, and a backup when an
// application that switched our proxy on left one.
void writeState(const World& w, std::optional<platform::InternetSettingsValues> user, bool killSwitch) {
  State s;
  if (user) {
    ProxyBackup b;
    b.Enable = user->ProxyEnable;
    b.Server = user->ProxyServer;
    b.Override = user->ProxyOverride;
    b.PAC = user->AutoConfigURL;
    s.Proxy = b;
  }
  if (killSwitch) s.Bools["killSwitch"] = true;
  std::filesystem::create_directories(w.dataDir());
  ASSERT_TRUE(writeFileAtomic(w.dataDir() + "/state.json", encodeState(s)));
}

void writeStateWithBackup(const World& w, const platform::InternetSettingsValues& user) { writeState(w, user, false); }

const char kGuardLine[] = "guard: прокси восстановлен после завершения приложения";

// The self-test's children play an application that dies with our proxy on. They hold no
// connection of the user's, so their guard restores even when the user's kill switch is on.
TEST(GuardTest, RestoresTheUsersSettingsWhenTheApplicationDies) {
  enum class End { kCrashes, kKilledAtOnce, kKilledLater };
  struct Case {
    const char* name;
    platform::InternetSettingsValues user;
    End end;
    bool killSwitch;
  } cases[] = {
      {"PAC script, the application crashes", values(0, "", "<local>", "http://wpad.corp/proxy.pac"), End::kCrashes,
       false},
      {"manual proxy, kill -9 once it is on", values(1, "proxy.corp:3128", "intranet;<local>"), End::kKilledAtOnce,
       false},
      {"no proxy, hung and killed later", values(0, "", ""), End::kKilledLater, false},
      {"no proxy, kill switch on, kill -9 once it is on", values(0, "", "<local>"), End::kKilledAtOnce, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Store store{w.dataDir()};
    store.write(c.user);
    if (c.killSwitch) writeState(w, std::nullopt, true);
    AppRun app(w, {"--selftest-child", c.end == End::kCrashes ? "crash" : "hang"});
    ASSERT_GT(app.pid, 0);
    if (c.end == End::kCrashes) {
      EXPECT_EQ(app.wait(30s), 3);
    } else {
      ASSERT_TRUE(store.waitFor(kOurs, 30s)) << describe(store.read());
      if (c.end == End::kKilledLater) {
        // Still hung, still holding our proxy.
        std::this_thread::sleep_for(2s);
        EXPECT_FALSE(app.wait(0ms));
        EXPECT_TRUE(same(store.read(), kOurs));
      }
      ::kill(app.pid, SIGKILL);
      EXPECT_EQ(app.wait(10s), 128 + SIGKILL);
    }
    EXPECT_TRUE(store.waitFor(c.user, 10s)) << describe(store.read());
    EXPECT_TRUE(waitFor([&] { return readAll(w.dataDir() + "/orvane.log").find(kGuardLine) != std::string::npos; },
                        5s))
        << readAll(w.dataDir() + "/orvane.log");
    EXPECT_EQ(readAll(w.dataDir() + "/state.json").find("proxyBackup"), std::string::npos);
  }
}

// The interactive application starts its own guard. Its connection is not switched on here, so
// the test leaves behind what a connected application would: the backup and our settings.
TEST(GuardTest, TheInteractiveApplicationsGuardRepairsAfterKill9) {
  World w;
  Store store{w.dataDir()};
  platform::InternetSettingsValues user = values(1, "proxy.corp:3128", "<local>");
  store.write(user);
  AppRun app(w, {});
  ASSERT_FALSE(app.waitAddress().empty()) << readAll(app.err);
  writeStateWithBackup(w, user);
  store.write(kOurs);
  ::kill(app.pid, SIGKILL);
  EXPECT_EQ(app.wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(store.waitFor(user, 10s)) << describe(store.read());
  EXPECT_TRUE(waitFor([&] { return readAll(w.dataDir() + "/orvane.log").find(kGuardLine) != std::string::npos; }, 5s));
}

// With the user's kill switch on, the application's guard leaves our settings on the dead local
// port: the user's direct settings back would let every program out directly the moment the
// application died. The backup stays, and the next start gives the user's settings back.
TEST(GuardTest, WithTheKillSwitchOnTheApplicationsGuardKeepsTheBlockUntilTheNextStart) {
  World w;
  Store store{w.dataDir()};
  platform::InternetSettingsValues user = values(1, "proxy.corp:3128", "<local>");
  store.write(user);
  {
    // A stray mark in the environment does not weaken the application's own guard.
    AppRun app(w, {}, {"ORVANE_GUARD_WATCHES=selftest-child"});
    ASSERT_FALSE(app.waitAddress().empty()) << readAll(app.err);
    writeState(w, user, true);
    store.write(kOurs);
    ::kill(app.pid, SIGKILL);
    EXPECT_EQ(app.wait(10s), 128 + SIGKILL);
  }
  std::string log = w.dataDir() + "/orvane.log";
  ASSERT_TRUE(waitFor([&] { return readAll(log).find(kGuardKeptBlockLine) != std::string::npos; }, 10s))
      << readAll(log);
  EXPECT_TRUE(same(store.read(), kOurs)) << describe(store.read());
  EXPECT_NE(readAll(w.dataDir() + "/state.json").find("proxyBackup"), std::string::npos);
  EXPECT_EQ(readAll(log).find(kGuardLine), std::string::npos);

  AppRun next(w, {});
  ASSERT_FALSE(next.waitAddress().empty()) << readAll(next.err);
  EXPECT_TRUE(same(store.read(), user)) << describe(store.read());
  EXPECT_EQ(next.terminate(), 0);
  EXPECT_TRUE(same(store.read(), user)) << describe(store.read());
}

TEST(GuardTest, StartedForAProcessThatDoesNotExist) {
  struct Case {
    const char* name;
    std::string pid;
    bool backupHeld;
    platform::InternetSettingsValues before, after;
    bool logged;
  } cases[] = {
      {"backup held", "2147483646", true, kOurs, values(0, "", "<local>", "http://wpad.corp/proxy.pac"), true},
      {"ours left without backup", "0", false, kOurs, values(0, "", kOurs.ProxyOverride), true},
      {"unreadable id, ours left", "12ab", false, kOurs, values(0, "", kOurs.ProxyOverride), true},
      {"nothing of ours", "2147483646", false, values(1, "proxy.corp:3128", ""), values(1, "proxy.corp:3128", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Store store{w.dataDir()};
    store.write(c.before);
    if (c.backupHeld) writeStateWithBackup(w, c.after);
    AppRun guard(w, {"--guard", c.pid});
    EXPECT_EQ(guard.wait(10s), 0);
    EXPECT_TRUE(same(store.read(), c.after)) << describe(store.read());
    bool logged = readAll(w.dataDir() + "/orvane.log").find(kGuardLine) != std::string::npos;
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(readAll(w.dataDir() + "/state.json").find("proxyBackup"), std::string::npos);
  }
}

TEST(GuardTest, WithoutADataFolderTheGuardLeavesNoTrace) {
  World w;
  AppRun guard(w, {"--guard", "2147483646"});
  EXPECT_EQ(guard.wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(w.dataDir()));
}

TEST(StartupCleanupTest, RepairsWhatAnEarlierRunLeftBehind) {
  struct Case {
    const char* name;
    bool backupHeld;
    platform::InternetSettingsValues user, after;
    const char* line;
  } cases[] = {
      {"our proxy without a backup is switched off", false, {}, values(0, "", kOurs.ProxyOverride),
       "прокси: выключен (прежних настроек не было)"},
      {"a held backup is put back", true, values(1, "proxy.corp:3128", "<local>"),
       values(1, "proxy.corp:3128", "<local>"),
       "прокси: восстановлены прежние настройки (включён=1, сервер=\"proxy.corp:3128\", PAC=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Store store{w.dataDir()};
    store.write(kOurs);
    if (c.backupHeld) writeStateWithBackup(w, c.user);
    AppRun app(w, {});
    // The clean-up comes before the page server, so it is done once the address is out.
    ASSERT_FALSE(app.waitAddress().empty()) << readAll(app.err);
    EXPECT_TRUE(same(store.read(), c.after)) << describe(store.read());
    EXPECT_NE(readAll(w.dataDir() + "/orvane.log").find(c.line), std::string::npos)
        << readAll(w.dataDir() + "/orvane.log");
    EXPECT_EQ(app.terminate(), 0);
    EXPECT_EQ(readAll(w.dataDir() + "/state.json").find("proxyBackup"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
