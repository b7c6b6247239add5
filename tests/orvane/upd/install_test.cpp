// Whole updates with real processes: a copy of the real executable (1.0.26), started headless in a
// world of its own, finds a newer build (1.0.27, the same program with a higher version) on the
// devstack's update site, downloads, unpacks and probes it, hands over to the installer and ends;
// the installer swaps the program file, starts the new version and waits for its confirmation
// (its first bridge request) — or rolls back and starts the old one again.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orvane/state.h"
#include "platform/process.h"
#include "support/devstack_process.h"
#include "support/files.h"
#include "support/https_fetch.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// One program of the world as the page reaches it: its address (a line on standard output) and token.
struct Page {
  std::string address, token;
  json bridge(const std::string& command, const json& args = json::array()) const {
    FetchOptions o;
    o.headers = {"X-OV-Token: " + token};
    Fetched f = fetch("POST", address + "bridge/" + command, args.dump(), o);
    json env = json::parse(f.body, nullptr, false);
    return env.is_object() && env.contains("r") ? env["r"] : json();
  }
};

class UpdateWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ds.ok());
    char tmpl[] = "/tmp/orvane-update-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/app");
    fs::create_directories(root + "/run");
    program = root + "/app/orvane";
    fs::copy_file(ORVANE_BIN, program);
  }
  void TearDown() override {
    std::system(("chattr -R -i '" + root + "' 2>/dev/null").c_str());
    stopEverythingIn(root);
    fs::remove_all(root);
  }

  // Every process of the world (old, installer, new) runs a file under root.
  static void stopEverythingIn(const std::string& folder) {
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      for (const auto& p : fs::directory_iterator("/proc")) {
        std::error_code ec;
        std::string exe = fs::read_symlink(p.path() / "exe", ec).string();
        if (ec || exe.rfind(folder + "/", 0) != 0) continue;
        any = true;
        ::kill(std::stoi(p.path().filename().string()), SIGKILL);
      }
      if (!any) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string dataDir() const { return root + "/config/Orvane"; }
  std::string log() const { return ReadWholeFile(dataDir() + "/orvane.log"); }

  void start() {
    platform::SpawnOptions o;
    o.argv = {program};
    o.extraEnv = {"HOME=" + root, "XDG_CONFIG_HOME=" + root + "/config", "XDG_RUNTIME_DIR=" + root + "/run",
                  "XDG_DATA_HOME=" + root + "/share", "LOCALAPPDATA=" + root + "/local", "ORVANE_HEADLESS=1",
                  "GSETTINGS_BACKEND=keyfile", "ORVANE_DEV_SERVICE_ORIGIN=" + ds.origin(),
                  "ORVANE_DEV_EXTRA_CA_FILE=" + ds.caFile(), "ORVANE_DEV_RESOLVE=" + ds.resolve(),
                  "ORVANE_DEV_UPDATE_KEY_FILE=" + ds.updateKeyFile()};
    o.removeEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    // Every later program of the world inherits this standard output: one address line each.
    o.stdoutFile = root + "/out";
    o.stderrFile = root + "/err";
    std::string error;
    oldPid = platform::Spawn(o, &error);
    ASSERT_GT(oldPid, 0) << error;
  }

  // The page of the n-th program that started (0: the first).
  Page page(size_t n) {
    std::vector<std::string> lines;
    waitFor(
        [&] {
          lines.clear();
          std::istringstream in(ReadWholeFile(root + "/out"));
          for (std::string l; std::getline(in, l);)
            if (l.rfind("http://", 0) == 0) lines.push_back(l);
          return lines.size() > n;
        },
        std::chrono::seconds(90));
    Page p;
    if (lines.size() <= n) {
      ADD_FAILURE() << "program " << n << " printed no address; stderr:\n" << ReadWholeFile(root + "/err");
      return p;
    }
    p.address = lines[n];
    Fetched f = fetch("GET", p.address, "", FetchOptions{});
    size_t at = f.body.find("window.__OV_TOKEN=\"");
    if (at != std::string::npos) p.token = f.body.substr(at + 19, 32);
    return p;
  }

  void publishNewer(const std::string& exe = ORVANE_NEWER_BIN) {
    json body = {{"windows", {{"version", "1.0.27"}, {"notes", "Новая сборка"}, {"packageExe", exe}}}};
    FetchOptions o = trusting(ds.caFile(), ds.resolve());
    o.timeoutMs = 120000;  // the devstack zips the program first
    Fetched f = fetch("POST", ds.origin() + "/__devstack/update", body.dump(), o);
    ASSERT_EQ(f.status, 200) << f.body;
  }

  // Check, see the newer build, start the install, and see the first program end by itself.
  void installFrom(const Page& p) {
    p.bridge("updateCheck", json::array({true}));
    ASSERT_TRUE(waitFor([&] { return p.bridge("updateState")["phase"] == "available"; }, std::chrono::seconds(40)));
    p.bridge("updateStart");
    auto code = platform::WaitProcess(oldPid, std::chrono::seconds(120));
    ASSERT_TRUE(code) << "the old program did not hand over; log:\n" << log();
    EXPECT_EQ(*code, 0);
    EXPECT_NE(log().find("обновление: установка 1.0.26 → 1.0.27, перезапуск"), std::string::npos) << log();
  }

  DevstackProcess ds;
  std::string root, program;
  platform::Pid oldPid = -1;
};

TEST_F(UpdateWorld, NewVersionConfirmsAndStays) {
  const std::string newer = ReadWholeFile(ORVANE_NEWER_BIN), older = ReadWholeFile(program);
  start();
  Page first = page(0);
  EXPECT_EQ(first.bridge("version"), "1.0.26");
  publishNewer();
  installFrom(first);

  Page second = page(1);
  EXPECT_EQ(second.bridge("version"), "1.0.27") << "the new version runs from the program's place";
  // That request confirmed it; the page hears of the update once.
  json s = second.bridge("updateState");
  ASSERT_TRUE(s.contains("last")) << s;
  EXPECT_EQ(s["last"]["ok"], true);
  EXPECT_EQ(s["last"]["to"], "1.0.27");
  EXPECT_FALSE(second.bridge("updateState").contains("last"));
  ASSERT_TRUE(waitFor([&] { return log().find("обновление: итог ok 1.0.26→1.0.27") != std::string::npos; },
                      std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(ReadWholeFile(program), newer);
  EXPECT_EQ(ReadWholeFile(root + "/app/orvane.old.exe"), older) << "the backup waits for the clean-up";
  EXPECT_FALSE(fs::exists(dataDir() + "/update-result.json"));
  EXPECT_EQ(log().find("ярлыки"), std::string::npos) << "no shortcuts for an update in place";
}

TEST_F(UpdateWorld, ProtectedFolderInstallsPerUserWithShortcuts) {
  start();
  Page first = page(0);
  publishNewer();
  // The program's folder refuses new files even to root.
  if (std::system(("chattr +i '" + root + "/app' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr +i here";
  installFrom(first);
  const std::string target = root + "/local/Programs/Orvane/Orvane.exe";
  EXPECT_NE(log().find("обновление: папка программы защищена от записи, установка в " + root +
                       "/local/Programs/Orvane"),
            std::string::npos)
      << log();
  Page second = page(1);
  EXPECT_EQ(second.bridge("version"), "1.0.27");
  ASSERT_TRUE(waitFor([&] { return log().find("обновление: ярлыки Orvane обновлены") != std::string::npos; },
                      std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(ReadWholeFile(target), ReadWholeFile(ORVANE_NEWER_BIN));
  std::string entry = ReadWholeFile(root + "/share/applications/Orvane.desktop");
  EXPECT_NE(entry.find("Exec=\"" + target + "\""), std::string::npos) << entry;
  EXPECT_EQ(ReadWholeFile(program), ReadWholeFile(ORVANE_BIN)) << "the old place is left as it was";
}

TEST_F(UpdateWorld, UnconfirmedVersionIsRolledBack) {
  const std::string older = ReadWholeFile(program);
  start();
  Page first = page(0);
  publishNewer();
  installFrom(first);
  // The new version starts (headless, nobody opens its page) and never confirms: after the
  // installer's minute it is ended and the previous version comes back from its place.
  Page second = page(1);
  ASSERT_FALSE(second.address.empty());
  Page third = page(2);
  EXPECT_EQ(third.bridge("version"), "1.0.26");
  json s = third.bridge("updateState");
  ASSERT_TRUE(s.contains("last")) << s;
  EXPECT_EQ(s["last"], (json{{"ok", false}, {"from", "1.0.26"}, {"to", "1.0.27"}, {"error", "new_version_failed"},
                             {"at", s["last"]["at"]}}));
  EXPECT_EQ(ReadWholeFile(program), older);
  EXPECT_EQ(ReadWholeFile(root + "/app/orvane.failed.exe"), ReadWholeFile(ORVANE_NEWER_BIN));
  EXPECT_NE(log().find("обновление: новая версия не подтвердила запуск — возвращаем прежнюю"), std::string::npos);
}

TEST_F(UpdateWorld, LockedProgramFileKeepsTheOldVersion) {
  const std::string older = ReadWholeFile(program);
  start();
  Page first = page(0);
  publishNewer();
  if (std::system(("chattr +i '" + program + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr +i here";
  installFrom(first);
  Page again = page(1);
  EXPECT_EQ(again.bridge("version"), "1.0.26");
  json s = again.bridge("updateState");
  ASSERT_TRUE(s.contains("last")) << s;
  EXPECT_EQ(s["last"]["error"], "file_locked");
  EXPECT_EQ(ReadWholeFile(program), older);
  EXPECT_NE(log().find("обновление: файл программы занят: "), std::string::npos) << log();
}

// The new program must start here and name the version the manifest promised before anything
// is handed over; otherwise the running program stays as it is and says why.
TEST_F(UpdateWorld, ProbeRefusesAProgramThatIsNotTheOffer) {
  const std::string hang = root + "/hangs.sh";
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(hang, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string exe;
  } cases[] = {
      {"names another version", ORVANE_BIN},  // the program itself: "1.0.26"
      {"hangs in probe mode", hang},
  };
  start();
  Page p = page(0);
  const std::string older = ReadWholeFile(program);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publishNewer(c.exe);
    p.bridge("updateCheck", json::array({true}));
    ASSERT_TRUE(waitFor([&] { return p.bridge("updateState")["phase"] == "available"; }, std::chrono::seconds(40)));
    auto started = std::chrono::steady_clock::now();
    p.bridge("updateStart");
    json s;
    ASSERT_TRUE(waitFor([&] { return (s = p.bridge("updateState"))["phase"] == "error"; }, std::chrono::seconds(60)))
        << s;
    EXPECT_EQ(s["error"], "start_failed");
    if (c.exe == hang) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the probe has its 20 s";
    }
    EXPECT_FALSE(fs::exists(dataDir() + "/update/Orvane.update.exe"));
    EXPECT_FALSE(fs::exists(dataDir() + "/update/Orvane.update.zip"));
    EXPECT_EQ(platform::WaitProcess(oldPid, std::chrono::milliseconds(0)), std::nullopt) << "still running";
  }
  EXPECT_EQ(ReadWholeFile(program), older);
  EXPECT_NE(log().find("обновление: новая версия не прошла проверку запуска"), std::string::npos) << log();
}

// What a start finds of an earlier update: the result file (told once when under an hour old,
// removed in any case) and "resumeVpn" (consumed by the first page request; a reconnect only with
// a session and a link).
TEST_F(UpdateWorld, StartReadsWhatAnUpdateLeft) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Case {
    const char* name;
    int64_t resultAge;
    bool signedIn;
    bool told;
  } cases[] = {
      {"old result, signed out meanwhile", 3700, false, false},
      {"fresh result, signed in", 60, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dataDir());
    State s;
    s.Bools["resumeVpn"] = true;
    if (c.signedIn) {
      s.Session = "session-value";
      // Not a link a connection can use: the reconnect is asked for and ends at once, before
      // any local port is taken.
      s.Link = "stored-link-of-an-earlier-run";
    }
    std::ofstream(dataDir() + "/state.json") << encodeState(s);
    std::ofstream(dataDir() + "/update-result.json")
        << R"({"ok":false,"from":"1.0.26","to":"1.0.27","error":"file_locked","at":)" << now - c.resultAge << "}";
    start();
    Page p = page(0);
    json st = p.bridge("updateState");
    EXPECT_EQ(st.contains("last"), c.told) << st;
    if (c.told) {
      EXPECT_EQ(st["last"]["error"], "file_locked");
    }
    EXPECT_FALSE(p.bridge("updateState").contains("last"));
    EXPECT_FALSE(fs::exists(dataDir() + "/update-result.json"));
    EXPECT_EQ(ReadWholeFile(dataDir() + "/state.json").find("resumeVpn"), std::string::npos);
    EXPECT_EQ(log().find("обновление: VPN был включён — подключаемся снова") != std::string::npos, c.signedIn);
    ::kill(oldPid, SIGTERM);
    platform::WaitProcess(oldPid, std::chrono::seconds(30));
    fs::remove_all(root + "/config");
    std::ofstream(root + "/out", std::ios::trunc).close();
  }
}

}  // namespace
}  // namespace orvane::testing
