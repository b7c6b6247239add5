// The installer's swap with real files and a scripted environment (which programs start, whether
// the new one confirms or ends), the names of its files, the start-up clean-up and the shortcuts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/sha.h"
#include "orvane/state.h"
#include "orvane/upd/apply.h"
#include "orvane/update.h"
#include "orvane/update_install.h"
#include "support/files.h"

namespace orvane::upd {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string sha256Hex(const std::string& data) {
  auto d = crypto::Sha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return crypto::HexEncode(d);
}

bool chattr(const std::string& flag, const std::string& path) {
  std::string cmd = "chattr " + flag + " '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-apply-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::system(("chattr -R -i '" + path + "' 2>/dev/null").c_str());
    fs::remove_all(path);
  }
  std::string path;
};

// A started program that ends when told, or never.
class FakeProc : public Proc {
 public:
  explicit FakeProc(bool exited) : exited_(exited) {}
  bool Exited() override { return exited_; }
  void Kill() override { killed = exited_ = true; }
  bool exited_;
  bool killed = false;
};

// How the new version behaves once started.
// kConfirmsAsItEnds: the marker appears just after the installer's first look and the process ends.
enum class NewVersion { kConfirms, kEnds, kHangs, kWontStart, kConfirmsAsItEnds };

struct Launched {
  std::string program;
  std::vector<std::string> args;
  std::string contentAtStart;
};

struct Scripted {
  NewVersion behaviour = NewVersion::kConfirms;
  std::vector<Launched> launched;
  std::vector<Result> reports;
  std::vector<std::string> log;
  bool confirmed = false;

  Env env(const std::string& oldExe = "") {
    Env e;
    e.Launch = [this](const std::string& program, const std::vector<std::string>& args, std::string* error)
        -> std::unique_ptr<Proc> {
      launched.push_back({program, args, ReadWholeFile(program)});
      bool isNew = !args.empty();
      if (isNew && behaviour == NewVersion::kWontStart) {
        *error = "exec format error";
        return nullptr;
      }
      if (isNew && behaviour == NewVersion::kConfirms) confirmed = true;
      return std::make_unique<FakeProc>(isNew &&
                                        (behaviour == NewVersion::kEnds || behaviour == NewVersion::kConfirmsAsItEnds));
    };
    e.MarkerOK = [this] {
      bool was = confirmed;
      if (behaviour == NewVersion::kConfirmsAsItEnds) confirmed = true;
      return was;
    };
    e.Wait = std::chrono::milliseconds(1500);
    e.Log = [this](const std::string& line) { log.push_back(line); };
    e.RetryDelay = std::chrono::milliseconds(5);
    e.Report = [this](const Result& r) { reports.push_back(r); };
    e.OldExe = oldExe;
    return e;
  }
};

const std::string kOld = "old program 1.0.26";
const std::string kNew = "new program 1.0.27";

TEST(Apply, OutcomesOfTheSwap) {
  struct Case {
    const char* name;
    NewVersion behaviour;
    bool wrongHash;
    bool lockTarget;
    std::string code;          // empty: confirmed
    std::string targetAfter;   // content of T afterwards
    bool failedFileHoldsNew;   // the rolled-back new file kept as "….failed.exe"
  } cases[] = {
      {"confirmed", NewVersion::kConfirms, false, false, "", kNew, false},
      {"confirmed as it ends", NewVersion::kConfirmsAsItEnds, false, false, "", kNew, false},
      {"new file changed since the probe", NewVersion::kConfirms, true, false, "bad_hash", kOld, false},
      {"program file locked", NewVersion::kConfirms, false, true, "file_locked", kOld, false},
      {"new version cannot start", NewVersion::kWontStart, false, false, "start_failed", kOld, true},
      {"new version ends at once", NewVersion::kEnds, false, false, "new_version_failed", kOld, true},
      {"new version never confirms", NewVersion::kHangs, false, false, "new_version_failed", kOld, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string T = dir.path + "/Orvane.exe", N = dir.path + "/work/Orvane.update.exe";
    fs::create_directories(dir.path + "/work");
    writeFile(T, kOld);
    writeFile(N, kNew);
    if (c.lockTarget && !chattr("+i", T)) GTEST_SKIP() << "chattr +i is not available here";
    Scripted s;
    s.behaviour = c.behaviour;
    Result r = Apply(T, N, c.wrongHash ? sha256Hex("other") : sha256Hex(kNew), {"--updated", "0123456789abcdef"},
                     s.env());
    if (c.lockTarget) chattr("-i", T);

    EXPECT_EQ(r.OK, c.code.empty());
    EXPECT_EQ(r.Error, c.code);
    EXPECT_EQ(ReadWholeFile(T), c.targetAfter);
    EXPECT_FALSE(fs::exists(T + ".tmp"));
    EXPECT_EQ(ReadWholeFile(dir.path + "/Orvane.failed.exe"), c.failedFileHoldsNew ? kNew : "");
    ASSERT_FALSE(s.launched.empty());
    if (c.code.empty()) {
      EXPECT_TRUE(s.reports.empty());
      EXPECT_EQ(ReadWholeFile(dir.path + "/Orvane.old.exe"), kOld) << "the backup stays for the clean-up";
      ASSERT_EQ(s.launched.size(), 1u);
      EXPECT_EQ(s.launched[0].program, T);
      EXPECT_EQ(s.launched[0].args, (std::vector<std::string>{"--updated", "0123456789abcdef"}));
      EXPECT_EQ(s.launched[0].contentAtStart, kNew);
    } else {
      ASSERT_EQ(s.reports.size(), 1u);
      EXPECT_EQ(s.reports[0].Error, c.code);
      // The previous version is started again, from its place, without arguments, after the report.
      EXPECT_EQ(s.launched.back().program, T);
      EXPECT_TRUE(s.launched.back().args.empty());
      EXPECT_EQ(s.launched.back().contentAtStart, kOld);
      EXPECT_FALSE(fs::exists(dir.path + "/Orvane.old.exe"));
    }
  }
}

TEST(Apply, FreshInstallInAFolderOfItsOwn) {
  for (NewVersion b : {NewVersion::kConfirms, NewVersion::kEnds}) {
    TempDir dir;
    const std::string old = dir.path + "/opt/Orvane.exe", T = dir.path + "/local/Programs/Orvane/Orvane.exe";
    const std::string N = dir.path + "/Orvane.update.exe";
    fs::create_directories(dir.path + "/opt");
    writeFile(old, kOld);
    writeFile(N, kNew);
    Scripted s;
    s.behaviour = b;
    Result r = Apply(T, N, sha256Hex(kNew), {"--updated", "00000000000000ff"}, s.env(old));
    if (b == NewVersion::kConfirms) {
      EXPECT_TRUE(r.OK);
      EXPECT_EQ(ReadWholeFile(T), kNew);
    } else {
      EXPECT_EQ(r.Error, "new_version_failed");
      EXPECT_FALSE(fs::exists(T)) << "a fresh install that failed leaves no program behind";
      EXPECT_EQ(s.launched.back().program, old) << "the previous version starts from its old place";
    }
    EXPECT_EQ(ReadWholeFile(old), kOld);
  }
}

TEST(Apply, TargetFolderCannotBeMade) {
  TempDir dir;
  writeFile(dir.path + "/blocker", "a file where a folder should be");
  const std::string N = dir.path + "/Orvane.update.exe", old = dir.path + "/Orvane.exe";
  writeFile(N, kNew);
  writeFile(old, kOld);
  Scripted s;
  Result r = Apply(dir.path + "/blocker/Programs/Orvane.exe", N, sha256Hex(kNew), {"--updated", "1"}, s.env(old));
  EXPECT_EQ(r.Error, "write_failed");
  ASSERT_EQ(s.launched.size(), 1u);
  EXPECT_EQ(s.launched[0].program, old);
}

TEST(BackupPath, LockedBackupGetsADatedName) {
  TempDir dir;
  const std::string T = dir.path + "/Orvane.exe";
  EXPECT_EQ(BackupPath(T), dir.path + "/Orvane.old.exe");
  writeFile(dir.path + "/Orvane.old.exe", "an earlier backup");
  EXPECT_EQ(BackupPath(T), dir.path + "/Orvane.old.exe");
  EXPECT_FALSE(fs::exists(dir.path + "/Orvane.old.exe")) << "a removable old backup is removed";
  writeFile(dir.path + "/Orvane.old.exe", "an earlier backup");
  if (!chattr("+i", dir.path + "/Orvane.old.exe")) GTEST_SKIP() << "chattr +i is not available here";
  std::string b = BackupPath(T);
  EXPECT_TRUE(b.rfind(dir.path + "/Orvane.old-", 0) == 0 && b.size() > 4 && b.substr(b.size() - 4) == ".exe") << b;
}

TEST(ResultFile, RoundTripAndForm) {
  Result r{false, "1.0.26", "1.0.27", "file_locked", 1760000000};
  EXPECT_EQ(encodeResult(r), R"({"ok":false,"from":"1.0.26","to":"1.0.27","error":"file_locked","at":1760000000})");
  EXPECT_EQ(encodeResult({true, "", "1.0.27", "", 5}), R"({"ok":true,"from":"","to":"1.0.27","at":5})");
  auto back = decodeResult(encodeResult(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Error, "file_locked");
  EXPECT_EQ(back->At, 1760000000);
  EXPECT_FALSE(decodeResult("[1]"));
  EXPECT_FALSE(decodeResult(R"({"ok":"yes"})"));
}

// The delayed clean-up removes what earlier attempts left, but never the files of an install that
// is under way at that moment (the page starts one by itself at start-up).
TEST(CleanLeftovers, SparesARunningInstall) {
  TempDir dir;
  dataDir = dir.path + "/data";
  fs::create_directories(dataDir + "/update");
  fs::create_directories(dir.path + "/app");
  const std::string program = dir.path + "/app/Orvane.exe";
  const std::vector<std::string> work = {"Orvane.update.exe", "Orvane.update.zip", "Orvane.update.zip.part",
                                         "Orvane.update.exe.part"};
  const std::vector<std::string> beside = {"Orvane.old.exe", "Orvane.old-1760000000.exe", "Orvane.failed.exe",
                                           "Orvane.exe.tmp", "Orvane.update.exe"};
  const std::vector<std::string> kept = {"Orvane.exe", "Orvane.older.txt", "notes.exe", "Other.old.exe"};
  auto populate = [&] {
    for (const auto& n : work) writeFile(dataDir + "/update/" + n, "w");
    for (const auto& n : beside) writeFile(dir.path + "/app/" + n, "b");
    for (const auto& n : kept) writeFile(dir.path + "/app/" + n, "k");
  };
  populate();
  for (const char* phase : {"downloading", "verifying", "restarting"}) {
    SCOPED_TRACE(phase);
    setPhase(phase, "");
    cleanLeftovers(program);
    for (const auto& n : work) EXPECT_TRUE(fs::exists(dataDir + "/update/" + n)) << n;
    for (const auto& n : beside) EXPECT_TRUE(fs::exists(dir.path + "/app/" + n)) << n;
  }
  setPhase("none", "");
  cleanLeftovers(program);
  for (const auto& n : work) EXPECT_FALSE(fs::exists(dataDir + "/update/" + n)) << n;
  for (const auto& n : beside) EXPECT_FALSE(fs::exists(dir.path + "/app/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.path + "/app/" + n)) << n;
  setPhase("idle", "");
  dataDir.clear();
}

// The entries point at the program whatever its path holds: the path reaches the fixed script
// only through the environment and is quoted for the Exec line there.
TEST(Shortcuts, PathWithAwkwardCharacters) {
  TempDir dir;
  const std::string folder = dir.path + "/My \"Apps\" $HOME `x` 100%\\";
  fs::create_directories(folder);
  const std::string program = folder + "/Orvane.exe";
  ::setenv("XDG_DATA_HOME", (dir.path + "/share").c_str(), 1);
  ASSERT_TRUE(makeShortcuts(program));
  ::unsetenv("XDG_DATA_HOME");
  std::string entry = ReadWholeFile(dir.path + "/share/applications/Orvane.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Orvane\n"), std::string::npos) << entry;
  // Undo the two levels of quoting as a desktop would: the string escape, then the Exec quoting.
  size_t at = entry.find("\nExec=");
  ASSERT_NE(at, std::string::npos);
  std::string exec = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
  std::string unescaped;
  for (size_t i = 0; i < exec.size(); ++i) unescaped += exec[i] == '\\' && i + 1 < exec.size() ? exec[++i] : exec[i];
  ASSERT_GE(unescaped.size(), 2u);
  ASSERT_EQ(unescaped.front(), '"');
  ASSERT_EQ(unescaped.back(), '"');
  std::string arg;
  for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
    if (unescaped[i] == '\\') ++i;
    else if (unescaped[i] == '%') ++i;  // "%%" is one percent sign
    arg += unescaped[i];
  }
  EXPECT_EQ(arg, program);
}

// The old program starts as the installer only the file it proved, re-hashed at that moment, and
// gives it a fresh nonce from the random source.
TEST(StartInstaller, OnlyTheProvenFileWithAFreshNonce) {
  TempDir dir;
  const std::string installer = dir.path + "/Orvane.update.exe", record = dir.path + "/args";
  const std::string script = "#!/bin/sh\necho \"$@\" > '" + record + "'\n";
  writeFile(installer, script);
  fs::permissions(installer, fs::perms::owner_all);
  const std::string sha = sha256Hex(script);
  const std::vector<std::string> values = {"/opt/orvane/Orvane.exe", "4242", "", sha, "1.0.26", "1.0.27"};

  writeFile(installer, script + "# changed after the probe\n");
  EXPECT_EQ(startInstaller(installer, sha, values), "bad_hash");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record)) << "a changed file is never started";

  writeFile(installer, script);
  std::set<std::string> nonces;
  for (int run = 0; run < 2; ++run) {
    fs::remove(record);
    ASSERT_EQ(startInstaller(installer, sha, values), "");
    std::string args;
    for (int i = 0; i < 200 && (args = ReadWholeFile(record)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    ASSERT_EQ(words.size(), 7u) << args;
    const std::string nonce = words[3];
    words[3] = "*";
    EXPECT_EQ(words, (std::vector<std::string>{"--update-apply", "/opt/orvane/Orvane.exe", "4242", "*", sha, "1.0.26",
                                               "1.0.27"}))
        << args;
    EXPECT_TRUE(nonce.size() == 16 && nonce.find_first_not_of("0123456789abcdef") == std::string::npos) << nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 2u) << "each start has its own nonce";
}

}  // namespace
}  // namespace orvane::upd
