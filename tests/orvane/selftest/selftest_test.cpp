// The self-test run as the user runs it: the real executable, a copy of it in a world of its
// own (the report lands beside it), its crash and hang children with their guards, and the
// devstack's pages for the failing connect's diagnosis.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "orvane/app/app_harness.h"
#include "support/connection_world.h"
#include "orvane/selftest/selftest.h"
#include "orvane/state.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::AppRun;
using testing::readAll;
using testing::World;

ProxyBackup settings(uint32_t enable, std::string server, std::string override, std::string pac = "") {
  ProxyBackup p;
  p.Enable = enable;
  p.Server = std::move(server);
  p.Override = std::move(override);
  p.PAC = std::move(pac);
  return p;
}

void writeStore(const std::string& folder, const ProxyBackup& p) {
  platform::InternetSettingsValues v;
  v.ProxyEnable = p.Enable;
  v.ProxyServer = p.Server;
  v.ProxyOverride = p.Override;
  v.AutoConfigURL = p.PAC;
  std::string error;
  ASSERT_TRUE(platform::WriteInternetSettings(folder, v, &error)) << error;
}

ProxyBackup readStore(const std::string& folder) {
  auto v = testing::proxySettings(folder);
  return settings(v.ProxyEnable, v.ProxyServer, v.ProxyOverride, v.AutoConfigURL);
}

std::vector<std::string> lines(const std::string& report) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t crlf; (crlf = report.find("\r\n", at)) != std::string::npos; at = crlf + 2)
    out.push_back(report.substr(at, crlf - at));
  EXPECT_EQ(at, report.size()) << "the report ends with CR LF";
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0;
}

const std::vector<std::string> kChecks = {
    "1. Подключение включает прокси Orvane",
    "1. Отключение возвращает прежние настройки",
    "2. Ошибка подключения распознана",
    "2. При ошибке настройки прокси не изменены",
    "3. Аварийный выход: сторож вернул настройки",
    "4. Зависшее приложение держит прокси Orvane",
    "4. «Снять задачу»: сторож вернул настройки",
    "5. На время VPN сценарий PAC другого VPN снят",
    "5. После отключения PAC другого VPN возвращён",
    "5. Исходные настройки восстановлены после проверки",
};

// A world whose program is a hard link to the built one, so that "beside the program" is the world.
struct SelftestWorld {
  World w;
  testing::ConnectionWorld net;
  std::string exe = w.root + "/bin/orvane";
  SelftestWorld() {
    std::filesystem::create_directories(w.root + "/bin");
    std::filesystem::create_hard_link(testing::kBinary, exe);
  }
  struct Ran {
    std::optional<int> code;
    std::string out, err;
  };
  // Runs the world's program with args until it ends (the self-test takes about 15 s).
  Ran run(bool directWorks, std::vector<std::string> args = {"--selftest"}) const {
    platform::SpawnOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extraEnv = w.env();
    for (auto& e : net.env(directWorks ? net.directWorks() : net.nothingWorks())) o.extraEnv.push_back(e);
    o.stdoutFile = w.root + "/selftest.out";
    o.stderrFile = w.root + "/selftest.err";
    std::string error;
    Ran r;
    platform::Pid pid = platform::Spawn(o, &error);
    if (pid <= 0) {
      r.err = error;
      return r;
    }
    r.code = platform::WaitProcess(pid, 180s);
    if (!r.code) platform::KillProcess(pid, false), platform::WaitProcess(pid);
    r.out = readAll(o.stdoutFile);
    r.err = readAll(o.stderrFile);
    return r;
  }
};

TEST(Selftest, ChecksTheProxyHandlingAndPutsTheUsersSettingsBack) {
  const ProxyBackup manual = settings(1, "proxy.corp:3128", "intranet;<local>");
  const ProxyBackup userPac = settings(0, "", "<local>", "http://wpad.corp/proxy.pac");
  const ProxyBackup leftOver = settings(1, "127.0.0.1:10809", "localhost;127.*;10.*;172.16.*;192.168.*;<local>");
  struct Case {
    const char* name;
    ProxyBackup user;
    bool directWorks;
    bool readOnlyStore;
    std::set<std::string> failing;  // names of the checks expected to fail
    bool pacSkipped;
    bool leftOverWarning;
  } cases[] = {
      {"healthy, manual proxy of the user", manual, true, false, {}, false, false},
      {"no direct internet", manual, false, false, {"2. Ошибка подключения распознана"}, false, false},
      {"the user's own PAC script", userPac, true, false, {}, true, false},
      // The user's "own" settings are ours: switching ours off leaves no proxy at all, which the
      // checks that compare against them report; the warning line says why, and the end puts
      // the settings back as found.
      {"our proxy left by an earlier run", leftOver, true, false,
       {"1. Отключение возвращает прежние настройки", "2. При ошибке настройки прокси не изменены",
        "3. Аварийный выход: сторож вернул настройки", "4. «Снять задачу»: сторож вернул настройки"},
       false, true},
      // Nothing can be switched: every check that needs our proxy in force says so.
      {"settings store read-only", manual, true, true,
       {"1. Подключение включает прокси Orvane", "4. Зависшее приложение держит прокси Orvane",
        "5. На время VPN сценарий PAC другого VPN снят", "5. После отключения PAC другого VPN возвращён"},
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelftestWorld sw;
    const std::string data = sw.w.dataDir();
    std::filesystem::create_directories(data);
    writeStore(data, c.user);
    if (c.readOnlyStore) std::filesystem::permissions(data + "/internet-settings.json", std::filesystem::perms(0444));
    // The user keeps the kill switch on; the failing connect must neither obey it nor store it off.
    State s;
    s.Bools = {{"killSwitch", true}};
    ASSERT_TRUE(writeFileAtomic(data + "/state.json", encodeState(s)));

    auto r = sw.run(c.directWorks);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "no UI server, no page address";

    const std::string report = readAll(sw.w.root + "/bin/orvane-selftest.txt");
    EXPECT_EQ(readAll(data + "/orvane-selftest.txt"), report);
    EXPECT_EQ(modeOf(sw.w.root + "/bin/orvane-selftest.txt"), 0644u);
    EXPECT_EQ(modeOf(data + "/orvane-selftest.txt"), 0600u);
    auto got = lines(report);
    ASSERT_GE(got.size(), 3u) << report;

    std::vector<std::string> want = {"Исходные настройки прокси: " + selftest::descProxy(c.user)};
    if (c.leftOverWarning)
      want.push_back("Внимание: прокси уже указывает на Orvane — вероятно, остался от прошлого запуска.");
    int passes = 0, failures = 0;
    for (const auto& name : kChecks) {
      if (c.pacSkipped && name[0] == '5') continue;
      if (c.failing.count(name)) {
        ++failures;
        // The detail is what the check saw; its prefix is the check's own.
        want.push_back("ОШИБКА    " + name + " — ");
      } else {
        ++passes;
        want.push_back("ПРОЙДЕНО  " + name);
      }
    }
    if (c.pacSkipped)
      want.push_back("5. Пропущено: у вас уже используется PAC (" + c.user.PAC + ") — он проверен в шагах 1–4.");
    want.push_back("");
    want.push_back("Итог: пройдено " + std::to_string(passes) + ", ошибок " + std::to_string(failures) +
                   ". Финальные настройки: " + selftest::descProxy(c.user));
    ASSERT_EQ(got.size(), want.size()) << report;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].rfind("ОШИБКА", 0) == 0) {
        EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]) << report;
        EXPECT_GT(got[i].size(), want[i].size()) << "a failure says what it saw";
      } else {
        EXPECT_EQ(got[i], want[i]) << report;
      }
    }
    if (!c.directWorks) {
      EXPECT_NE(report.find("— состояние=error код=no_internet\r\n"), std::string::npos) << report;
    }

    EXPECT_EQ(r.err, selftest::summary(passes, failures) + "\n");
    EXPECT_NE(readAll(data + "/orvane.log").find("самопроверка: пройдено " + std::to_string(passes) + ", ошибок " +
                                                 std::to_string(failures)),
              std::string::npos);
    EXPECT_TRUE(selftest::sameProxy(readStore(data), c.user)) << selftest::descProxy(readStore(data));
    State after;
    ASSERT_TRUE(decodeState(readAll(data + "/state.json"), &after));
    EXPECT_EQ(after.Bools["killSwitch"], true) << "the user's kill switch stays as it was stored";
  }
}

// Its checks would switch off the proxy of a running application, and that application's guard
// would fight them: while the application holds its lock, the self-test touches nothing.
TEST(Selftest, RefusesWhileTheApplicationRuns) {
  SelftestWorld sw;
  const std::string data = sw.w.dataDir();
  std::filesystem::create_directories(data);
  const ProxyBackup ours = settings(1, "127.0.0.1:10809", "localhost;127.*;10.*;172.16.*;192.168.*;<local>");
  AppRun app(sw.w, {});
  ASSERT_NE(app.waitAddress(), "") << readAll(app.err);
  writeStore(data, ours);  // as a connected application has it

  auto r = sw.run(true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Самопроверка не запущена: Orvane сейчас работает и держит свои настройки прокси.\n\n"
            "Закройте Orvane и запустите самопроверку снова.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(selftest::sameProxy(readStore(data), ours)) << selftest::descProxy(readStore(data));
  EXPECT_FALSE(std::filesystem::exists(sw.w.root + "/bin/orvane-selftest.txt"));
  EXPECT_FALSE(std::filesystem::exists(data + "/orvane-selftest.txt"));
  EXPECT_EQ(app.bridge("version", "[]", app.pageToken()).body, "{\"r\":\"1.0.26\"}\n");
  EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace orvane
