// state.json: the exact bytes written, the lenient reader, and a write that replaces the file whole.
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fresh_dir.h"
#include "orvane/state.h"
#include "platform/files.h"

namespace orvane {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(StateFile, ExactBytes) {
  State empty;
  EXPECT_EQ(encodeState(empty), "{\n \"session\": \"\",\n \"ui\": {},\n \"bools\": {},\n \"link\": \"\"\n}");

  State s;
  s.Session = "abc";
  s.UI = {{"node", "de"}, {"favs", "[\"de\"]"}, {"html", "<b>&</b>"}};
  s.Bools = {{"killSwitch", false}, {"allTraffic", true}};
  s.Link = "vless://id@host:443?x=1#Имя";
  s.Proxy = ProxyBackup{1, "10.0.0.1:3128", "<local>", "", {}};
  EXPECT_EQ(encodeState(s),
            "{\n"
            " \"session\": \"abc\",\n"
            " \"ui\": {\n"
            "  \"favs\": \"[\\\"de\\\"]\",\n"
            "  \"html\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n"
            "  \"node\": \"de\"\n"
            " },\n"
            " \"bools\": {\n"
            "  \"allTraffic\": true,\n"
            "  \"killSwitch\": false\n"
            " },\n"
            " \"link\": \"vless://id@host:443?x=1#Имя\",\n"
            " \"proxyBackup\": {\n"
            "  \"enable\": 1,\n"
            "  \"server\": \"10.0.0.1:3128\",\n"
            "  \"override\": \"\\u003clocal\\u003e\"\n"
            " }\n"
            "}");

  s.Proxy->PAC = "http://wpad/wpad.dat";
  std::string withPac = encodeState(s);
  EXPECT_NE(withPac.find("  \"override\": \"\\u003clocal\\u003e\",\n  \"autoConfigUrl\": \"http://wpad/wpad.dat\"\n }\n}"),
            std::string::npos)
      << withPac;
}

TEST(StateFile, ReadsBackWhatItWrites) {
  State s;
  s.Session = "line\nbreak \"quoted\" \\ tab\t";
  s.UI = {{"", ""}, {"k", "значение"}};
  s.Bools = {{"wantOn", true}};
  s.Proxy = ProxyBackup{4294967295u, "s", "o", "p", {}};
  State back;
  ASSERT_TRUE(decodeState(encodeState(s), &back));
  EXPECT_EQ(back.Session, s.Session);
  EXPECT_EQ(back.UI, s.UI);
  EXPECT_EQ(back.Bools, s.Bools);
  ASSERT_TRUE(back.Proxy);
  EXPECT_EQ(back.Proxy->Enable, 4294967295u);
  EXPECT_EQ(back.Proxy->PAC, "p");
}

TEST(StateFile, LenientReader) {
  struct Case {
    const char* name;
    const char* text;
    bool taken;
    std::string session, link;
    size_t ui, bools;
    bool proxy;
  } cases[] = {
      {"only a brace", "{", false, "", "", 0, 0, false},
      {"not an object", "[1,2]", false, "", "", 0, 0, false},
      {"bools is a list", R"({"session":"s","ui":{"a":"1"},"bools":[true],"link":"l"})", true, "s", "l", 1, 0, false},
      {"wrong member types", R"({"session":5,"ui":"x","bools":{"a":1,"b":true},"link":null})", true, "", "", 0, 1,
       false},
      {"wrong element types", R"({"ui":{"a":1,"b":"2","c":null},"bools":{"x":"true"}})", true, "", "", 1, 0, false},
      {"unknown members", R"({"other":{"deep":[1]},"session":"s"})", true, "s", "", 0, 0, false},
      {"null backup", R"({"proxyBackup":null})", true, "", "", 0, 0, false},
      {"backup", R"({"proxyBackup":{"enable":1,"server":"h:1","override":""}})", true, "", "", 0, 0, true},
      {"trailing text", R"({"session":"s"} x)", false, "", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    EXPECT_EQ(decodeState(c.text, &s), c.taken);
    EXPECT_EQ(s.Session, c.session);
    EXPECT_EQ(s.Link, c.link);
    EXPECT_EQ(s.UI.size(), c.ui);
    EXPECT_EQ(s.Bools.size(), c.bools);
    EXPECT_EQ(s.Proxy.has_value(), c.proxy);
  }
  State neg;
  ASSERT_TRUE(decodeState(R"({"proxyBackup":{"enable":-1,"server":"h"}})", &neg));
  ASSERT_TRUE(neg.Proxy);
  EXPECT_EQ(neg.Proxy->Enable, 0u);
  EXPECT_EQ(neg.Proxy->Server, "h");
}

// A state with every member, a proxy backup with every field, and a page setting whose text
// looks like the backup's key.
State fullState() {
  State s;
  s.Session = "sess";
  s.UI = {{"node", "nl"}, {"note", "x\", \"proxyBackup\": {\"server\": \"evil\"}"}};
  s.Bools = {{"killSwitch", true}};
  s.Link = "vless://id@h:443";
  s.Proxy = ProxyBackup{1, "corp:8080", "<local>", "http://pac.corp/p.pac", {{"mode", "'manual'"}}};
  return s;
}

std::string backupText(const std::optional<ProxyBackup>& p) { return p ? encodeProxyBackup(*p, 0) : "(none)"; }

// A file cut at any byte is no JSON document and is ignored, but for the proxy backup while its
// object is whole; a byte damaged anywhere outside the backup never costs the backup.
TEST(StateFile, CutOrDamagedFileKeepsTheProxyBackupStillWhole) {
  const State full = fullState();
  const std::string text = encodeState(full);
  const size_t key = text.find("\n \"proxyBackup\"");
  const size_t objectEnd = text.size() - 2;
  ASSERT_EQ(text.substr(objectEnd), "\n}");
  const std::string want = backupText(full.Proxy);
  for (size_t n = 0; n < text.size(); ++n) {
    State s;
    EXPECT_FALSE(decodeState(text.substr(0, n), &s)) << n;
    EXPECT_TRUE(s.Session.empty() && s.UI.empty() && s.Bools.empty() && s.Link.empty()) << n;
    EXPECT_EQ(backupText(s.Proxy), n >= objectEnd ? want : "(none)") << "cut at " << n;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    for (char garbage : {'\0', '\xff', '"', '{', '}', ',', '\\', ' ', 'x'}) {
      if (text[i] == garbage) continue;
      std::string damaged = text;
      damaged[i] = garbage;
      State s;
      decodeState(damaged, &s);
      if (i <= key || i >= objectEnd)
        EXPECT_EQ(backupText(s.Proxy), want) << "byte " << i << " made " << int(garbage);
    }
  }
}

class StateOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::freshDir("state");
#ifdef _WIN32
    SetEnvironmentVariableA("APPDATA", root_.c_str());
#else
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
#endif
    st = State{};
    dataDir.clear();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(StateOnDisk, LoadCreatesTheOwnerOnlyFolderAndToleratesNoFile) {
  loadState();
  EXPECT_EQ(dataDir, root_ + "/Orvane");
  EXPECT_TRUE(platform::IsDirectory(dataDir));
#ifndef _WIN32  // on Windows the profile's access list applies
  struct stat sb;
  ASSERT_EQ(::stat(dataDir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
#endif
  EXPECT_TRUE(st.Session.empty());
  EXPECT_TRUE(st.UI.empty());
}

TEST_F(StateOnDisk, CorruptFileIsIgnoredAndOverwrittenWhole) {
  std::filesystem::create_directories(root_ + "/Orvane");
  writeAll(root_ + "/Orvane/state.json", "{");
  loadState();
  EXPECT_TRUE(st.Session.empty());
  st.Session = "new";
  saveState();
  EXPECT_EQ(readAll(dataDir + "/state.json"), encodeState(st));
}

// The old in-place write truncated the file first, so a crash in between lost the saved proxy
// settings. The new file must appear whole, by rename: a reader of the old file keeps the old
// bytes, the name never shows a partial file, no temporary file stays behind, and the result is
// owner-only even where the old file was not.
TEST_F(StateOnDisk, SaveReplacesTheFileWholeAndOwnerOnly) {
  loadState();
  st.Session = "old";
  st.Proxy = ProxyBackup{1, "corp:8080", "<local>", "", {}};
  saveState();
  std::string path = dataDir + "/state.json";
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
#endif
  // Opened as the program's own processes open it (on Windows sharing deletion, so that the
  // rename can still replace the name).
  platform::File oldReader = platform::File::Open(path, platform::File::Mode::kRead);
  ASSERT_TRUE(oldReader.ok());
  std::string before = encodeState(st);

  st.Session = "new";
  saveState();
  std::string oldBytes(before.size() + 16, '\0');
  int64_t got = oldReader.Read(oldBytes.data(), oldBytes.size());
  ASSERT_GE(got, 0);
  oldBytes.resize(size_t(got));
  EXPECT_EQ(oldBytes, before);
#ifdef _WIN32
  // Windows renames nothing over a file that is still open: that save fails and leaves the old
  // file whole, and the next one after the reader is done goes through.
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(st.Session, "new");
  oldReader.Close();
  saveState();
#endif
  EXPECT_EQ(readAll(path), encodeState(st));
#ifndef _WIN32
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dataDir)) entries += e.path().filename() != "orvane.log";
  EXPECT_EQ(entries, 1);
}

TEST_F(StateOnDisk, FailedSaveKeepsTheOldFileAndMemory) {
  loadState();
  st.Session = "kept";
  saveState();
  std::string path = dataDir + "/state.json";
  // A folder in the way of the temporary files' rename target cannot be replaced by a file.
  std::string blocked = root_ + "/blocked";
  std::filesystem::create_directories(blocked + "/state.json/inside");
  dataDir = blocked;
  st.Session = "lost?";
  saveState();
  EXPECT_EQ(st.Session, "lost?");
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/state.json"));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(blocked)) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  EXPECT_NE(readAll(path).find("\"kept\""), std::string::npos);
}

TEST_F(StateOnDisk, CutFileLoadsItsBackupAndTheNextSaveKeepsIt) {
  std::filesystem::create_directories(root_ + "/Orvane");
  std::string text = encodeState(fullState());
  writeAll(root_ + "/Orvane/state.json", text.substr(0, text.size() - 1));
  loadState();
  EXPECT_TRUE(st.Session.empty());
  EXPECT_EQ(backupText(st.Proxy), backupText(fullState().Proxy));
  st.Session = "new";
  saveState();
  State back;
  ASSERT_TRUE(decodeState(readAll(dataDir + "/state.json"), &back));
  EXPECT_EQ(back.Session, "new");
  EXPECT_EQ(backupText(back.Proxy), backupText(fullState().Proxy));
}

#ifndef _WIN32  // no per-process file size limit there
// A write that fails partway (a file size limit fails it as a full disk would) leaves the old
// file in place and no temporary file behind.
TEST_F(StateOnDisk, FullDiskDuringSaveKeepsTheOldFile) {
  loadState();
  st = fullState();
  saveState();
  const std::string path = dataDir + "/state.json";
  const std::string before = readAll(path);
  ASSERT_EQ(before, encodeState(st));

  st.UI["big"] = std::string(256 * 1024, 'a');
  struct sigaction ignore {}, oldAction {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  saveState();
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(st.UI["big"].size(), 256u * 1024);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dataDir)) entries += e.path().filename() != "orvane.log";
  EXPECT_EQ(entries, 1);
  saveState();
  EXPECT_EQ(readAll(path), encodeState(st));
}
#endif

}  // namespace
}  // namespace orvane
