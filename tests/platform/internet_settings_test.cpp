// The Linux Internet Settings store (typed values in one file, shared by processes) and the
// GNOME mirror against a real gsettings whose keyfile backend lives in a private folder. GLib
// reads its environment (folders, backend, schemas) once per process, so each test needs a
// process of its own, as ctest gives it.
#include "platform/internet_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

InternetSettingsValues values(uint32_t enable, std::string server, std::string override, std::string pac = "") {
  InternetSettingsValues v;
  v.ProxyEnable = enable;
  v.ProxyServer = std::move(server);
  v.ProxyOverride = std::move(override);
  v.AutoConfigURL = std::move(pac);
  return v;
}

bool same(const InternetSettingsValues& a, const InternetSettingsValues& b) {
  return a.ProxyEnable == b.ProxyEnable && a.ProxyServer == b.ProxyServer && a.ProxyOverride == b.ProxyOverride &&
         a.AutoConfigURL == b.AutoConfigURL;
}

class InternetSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-inet-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    folder_ = root_ + "/data";
    // gsettings' keyfile backend writes under XDG_CONFIG_HOME: the private folder, never the
    // user's own desktop settings.
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  void TearDown() override {
    ::chmod(store().c_str(), 0600);
    fs::remove_all(root_);
  }
  std::string store() const { return folder_ + "/internet-settings.json"; }
  InternetSettingsValues read() const {
    InternetSettingsValues v;
    EXPECT_TRUE(ReadInternetSettings(folder_, &v));
    return v;
  }
  std::string root_, folder_;
};

TEST_F(InternetSettingsTest, ValuesKeepTheirTypesAndTheScriptValueIsDeletedWhenEmpty) {
  EXPECT_TRUE(same(read(), {}));  // no store yet: every value missing
  std::string error;
  ASSERT_TRUE(WriteInternetSettings(folder_, values(1, "h:1", "a;b", "http://wpad/p.pac"), &error)) << error;
  EXPECT_TRUE(same(read(), values(1, "h:1", "a;b", "http://wpad/p.pac")));
  std::string text = readAll(store());
  EXPECT_NE(text.find("\"ProxyEnable\": {\n  \"type\": \"REG_DWORD\",\n  \"data\": 1\n }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"AutoConfigURL\""), std::string::npos);
  struct stat sb;
  ASSERT_EQ(::stat(store().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  ASSERT_TRUE(WriteInternetSettings(folder_, values(0, "", "a;b"), &error)) << error;
  EXPECT_EQ(readAll(store()).find("AutoConfigURL"), std::string::npos);
}

TEST_F(InternetSettingsTest, ValuesOfAnotherTypeReadAsMissingAndOtherValuesSurviveAWrite) {
  fs::create_directories(folder_);
  std::ofstream(store()) << R"({"ProxyEnable": {"type": "REG_SZ", "data": "1"},
    "ProxyServer": {"type": "REG_DWORD", "data": 5},
    "ProxyOverride": {"type": "REG_SZ", "data": "kept"},
    "AutoConfigURL": "bare",
    "MigrateProxy": {"type": "REG_DWORD", "data": 1}})";
  EXPECT_TRUE(same(read(), values(0, "", "kept")));
  std::string error;
  ASSERT_TRUE(WriteInternetSettings(folder_, values(1, "h:1", ""), &error)) << error;
  EXPECT_NE(readAll(store()).find("MigrateProxy"), std::string::npos);

  std::ofstream(store()) << "{not json";
  EXPECT_TRUE(same(read(), {}));
}

// A store without the owner's write permission is a key locked by policy, for root too.
TEST_F(InternetSettingsTest, ReadOnlyStoreRefusesWritesAndStillReads) {
  std::string error;
  ASSERT_TRUE(WriteInternetSettings(folder_, values(1, "h:1", ""), &error)) << error;
  ASSERT_EQ(::chmod(store().c_str(), 0400), 0);
  EXPECT_FALSE(WriteInternetSettings(folder_, values(0, "", ""), &error));
  EXPECT_NE(error.find("internet-settings.json: Permission denied"), std::string::npos) << error;
  EXPECT_TRUE(same(read(), values(1, "h:1", "")));
  // Nothing is left behind by the refused write.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder_)) files += e.path().filename().string().find(".tmp-") == std::string::npos ? 1 : 100;
  EXPECT_EQ(files, 2u);  // the store and its lock file
}

// Writers take turns and readers never see half a file.
TEST_F(InternetSettingsTest, ConcurrentWritersAndReadersSeeWholeRecords) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      InternetSettingsValues v;
      ReadInternetSettings(folder_, &v);
      // Every record written pairs the server's port with the bypass list.
      if (!v.ProxyServer.empty() && v.ProxyOverride != "w" + v.ProxyServer.substr(2)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string port = std::to_string(t * 1000 + i + 1);
        std::string error;
        EXPECT_TRUE(WriteInternetSettings(folder_, values(1, "h:" + port, "w" + port), &error)) << error;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

std::string gsettings(std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"gsettings"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::string out, error;
  RunCaptured(o, std::chrono::seconds(5), &out, &error);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(InternetSettingsTest, DesktopFollowsTheEffectiveSetting) {
  if (gsettings({"list-keys", "org.gnome.system.proxy"}).empty()) GTEST_SKIP() << "no gsettings schemas";
  struct Case {
    const char* name;
    InternetSettingsValues v;
    std::vector<std::tuple<std::string, std::string, std::string>> want;  // schema, key, value
  } cases[] = {
      {"manual", values(1, "127.0.0.1:10809", "localhost;127.*;<local>"),
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.http", "port", "10809"},
        {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.https", "port", "10809"},
        {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.*']"}}},
      {"per protocol, odd text quoted", values(1, "http=it's.corp:8080;https=[::1]:8443", ""),
       {{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "\"it's.corp\""},
        {"org.gnome.system.proxy.https", "host", "'::1'"},
        {"org.gnome.system.proxy.https", "port", "8443"},
        {"org.gnome.system.proxy", "ignore-hosts", "@as []"}}},
      {"script", values(0, "", "", "http://wpad.corp/p.pac"),
       {{"org.gnome.system.proxy", "mode", "'auto'"},
        {"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp/p.pac'"}}},
      {"a server that is switched off", values(0, "h:1", ""), {{"org.gnome.system.proxy", "mode", "'none'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(WriteInternetSettings(folder_, c.v, &error)) << error;
    AnnounceInternetSettingsChanged(folder_);
    for (const auto& [schema, key, value] : c.want) EXPECT_EQ(gsettings({"get", schema, key}), value) << key;
  }
  EXPECT_TRUE(fs::exists(root_ + "/config/glib-2.0/settings/keyfile"));
}

TEST_F(InternetSettingsTest, DesktopValuesComeBackExactly) {
  if (gsettings({"list-keys", "org.gnome.system.proxy"}).empty()) GTEST_SKIP() << "no gsettings schemas";
  gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://corp/wpad.dat'"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'corp'"});
  auto saved = ReadDesktopProxy();
  EXPECT_EQ(saved["org.gnome.system.proxy mode"], "'auto'");
  EXPECT_EQ(saved["org.gnome.system.proxy.http host"], "'corp'");

  std::string error;
  ASSERT_TRUE(WriteInternetSettings(folder_, values(1, "127.0.0.1:10809", ""), &error));
  AnnounceInternetSettingsChanged(folder_);
  ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");

  RestoreDesktopProxy(saved);
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'auto'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "autoconfig-url"}), "'http://corp/wpad.dat'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'corp'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), "8080");
}

// Without the desktop's schemas there is nothing to mirror and nothing is written.
TEST_F(InternetSettingsTest, NoDesktopNoMirror) {
  ::setenv("XDG_DATA_DIRS", (root_ + "/no-schemas").c_str(), 1);
  ::unsetenv("GSETTINGS_SCHEMA_DIR");
  EXPECT_TRUE(ReadDesktopProxy().empty());
  std::string error;
  ASSERT_TRUE(WriteInternetSettings(folder_, values(1, "127.0.0.1:10809", ""), &error));
  AnnounceInternetSettingsChanged(folder_);
  RestoreDesktopProxy({{"org.gnome.system.proxy mode", "'manual'"}});
  EXPECT_FALSE(fs::exists(root_ + "/config/glib-2.0"));
}

}  // namespace
}  // namespace platform
