// enableProxy / restoreProxy in this process against a private data folder (the Linux store of
// the settings) and a private desktop settings file (gsettings' keyfile backend).
#include "orvane/sysproxy/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvane/state.h"
#include "platform/internet_settings.h"
#include "platform/process.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool same(const ProxyBackup& a, const ProxyBackup& b) {
  return a.Enable == b.Enable && a.Server == b.Server && a.Override == b.Override && a.PAC == b.PAC;
}

std::string describe(const ProxyBackup& p) {
  return std::to_string(p.Enable) + " \"" + p.Server + "\" \"" + p.Override + "\" \"" + p.PAC + "\"";
}

ProxyBackup record(uint32_t enable, std::string server, std::string override, std::string pac = "") {
  ProxyBackup p;
  p.Enable = enable;
  p.Server = std::move(server);
  p.Override = std::move(override);
  p.PAC = std::move(pac);
  return p;
}

std::string gsettings(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {"gsettings"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  std::string out, error;
  platform::RunCaptured(o, std::chrono::seconds(5), &out, &error);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-sysproxy-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    {
      std::lock_guard lk(stMu);
      st = State();
    }
    loadState();
  }
  void TearDown() override {
    ::chmod(store().c_str(), 0600);
    fs::remove_all(root_);
  }
  std::string store() const { return dataDir + "/internet-settings.json"; }
  std::string log() const { return readAll(dataDir + "/orvane.log"); }
  std::optional<ProxyBackup> held() {
    std::lock_guard lk(stMu);
    return st.Proxy;
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dataDir))
      if (e.path().filename().string().rfind("proxy-backup-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::string root_;
};

const ProxyBackup kOurs = record(1, "127.0.0.1:10809", kOurBypassList);

TEST_F(SystemProxyTest, EnableAndRestoreForEachKindOfUserSettings) {
  struct Case {
    const char* name;
    ProxyBackup user;
    ProxyBackup backup;  // what enableProxy keeps
    bool notice;
    ProxyBackup after;   // what restoreProxy leaves
  } cases[] = {
      {"no proxy", record(0, "", "intranet"), record(0, "", "intranet"), false, record(0, "", "intranet")},
      {"PAC script", record(0, "", "<local>", "http://wpad.corp/proxy.pac"),
       record(0, "", "<local>", "http://wpad.corp/proxy.pac"), true, record(0, "", "<local>", "http://wpad.corp/proxy.pac")},
      {"manual proxy switched off", record(0, "proxy.corp:3128", "<local>"), record(0, "proxy.corp:3128", "<local>"),
       false, record(0, "proxy.corp:3128", "<local>")},
      {"manual proxy in force", record(1, "proxy.corp:3128", "<local>"), record(1, "proxy.corp:3128", "<local>"), true,
       record(1, "proxy.corp:3128", "<local>")},
      // An earlier crash without state: ours is not the user's, so disconnect switches it off.
      {"ours left behind", kOurs, record(0, "", ""), false, record(0, "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeProxy(c.user));
    ASSERT_TRUE(same(readProxy(), c.user)) << describe(readProxy());

    ASSERT_TRUE(enableProxy());
    EXPECT_TRUE(same(readProxy(), kOurs)) << describe(readProxy());
    // The PAC value is gone from the store, not merely empty.
    EXPECT_EQ(readAll(store()).find("AutoConfigURL"), std::string::npos);
    ASSERT_TRUE(held());
    EXPECT_TRUE(same(*held(), c.backup)) << describe(*held());
    EXPECT_EQ(otherProxyInForce(*held()), c.notice);
    EXPECT_NE(readAll(dataDir + "/state.json").find("\"proxyBackup\""), std::string::npos);

    ASSERT_TRUE(restoreProxy());
    EXPECT_TRUE(same(readProxy(), c.after)) << describe(readProxy());
    EXPECT_FALSE(held());
    EXPECT_EQ(readAll(dataDir + "/state.json").find("proxyBackup"), std::string::npos);
    bool hadPac = !c.backup.PAC.empty();
    EXPECT_EQ(readAll(store()).find("AutoConfigURL") != std::string::npos, hadPac);
  }
  std::string text = log();
  EXPECT_NE(text.find("прокси: сохранены прежние настройки (включён=0, сервер=\"\", PAC=false)"), std::string::npos);
  EXPECT_NE(text.find("прокси: сохранены прежние настройки (включён=1, сервер=\"proxy.corp:3128\", PAC=false)"),
            std::string::npos);
  EXPECT_NE(text.find("прокси: сохранены прежние настройки (включён=0, сервер=\"\", PAC=true)"), std::string::npos);
  EXPECT_NE(text.find("прокси: включён Orvane 127.0.0.1:10809"), std::string::npos);
  EXPECT_NE(text.find("прокси: восстановлены прежние настройки (включён=0, сервер=\"\", PAC=true)"), std::string::npos);
}

TEST_F(SystemProxyTest, ReconnectKeepsTheFirstBackupAndWritesOneCopy) {
  ProxyBackup user = record(0, "", "<local>", "http://wpad.corp/proxy.pac");
  ASSERT_TRUE(writeProxy(user));
  ASSERT_TRUE(enableProxy());
  ASSERT_TRUE(enableProxy());
  ASSERT_TRUE(held());
  EXPECT_TRUE(same(*held(), user)) << describe(*held());
  auto files = copies();
  ASSERT_EQ(files.size(), 1u);
  // One space per level, no final line break; the desktop's values (when there is a desktop)
  // follow the four fields.
  std::string copy = readAll(files[0]);
  EXPECT_EQ(copy.rfind("{\n \"enable\": 0,\n \"server\": \"\",\n \"override\": \"\\u003clocal\\u003e\",\n"
                       " \"autoConfigUrl\": \"http://wpad.corp/proxy.pac\"",
                       0),
            0u)
      << copy;
  EXPECT_EQ(copy.substr(copy.size() - 2), "\n}");
  struct stat sb;
  ASSERT_EQ(::stat(files[0].c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_TRUE(restoreProxy());
  EXPECT_TRUE(same(readProxy(), user));
}

TEST_F(SystemProxyTest, RestoreWithoutBackupSwitchesOffOnlyOurs) {
  ASSERT_TRUE(writeProxy(record(1, "127.0.0.1:10809", "mine;<local>")));
  ASSERT_TRUE(restoreProxy());
  EXPECT_TRUE(same(readProxy(), record(0, "", "mine;<local>"))) << describe(readProxy());
  EXPECT_NE(log().find("прокси: выключен (прежних настроек не было)"), std::string::npos);

  ProxyBackup foreign = record(1, "proxy.corp:3128", "<local>");
  ASSERT_TRUE(writeProxy(foreign));
  ASSERT_TRUE(restoreProxy());
  EXPECT_TRUE(same(readProxy(), foreign));
}

// The settings as a key locked by policy: a refused write is never reported as done, and the
// backup is dropped only once the user's settings are really back.
TEST_F(SystemProxyTest, RefusedWriteIsAFailureAndKeepsTheBackup) {
  ProxyBackup user = record(1, "proxy.corp:3128", "<local>");
  ASSERT_TRUE(writeProxy(user));

  ASSERT_EQ(::chmod(store().c_str(), 0400), 0);
  EXPECT_FALSE(enableProxy());
  EXPECT_TRUE(same(readProxy(), user));
  EXPECT_NE(log().find("прокси: нет доступа к настройкам Windows: "), std::string::npos);
  EXPECT_EQ(log().find("прокси: включён Orvane"), std::string::npos);

  ASSERT_EQ(::chmod(store().c_str(), 0600), 0);
  ASSERT_TRUE(enableProxy());
  ASSERT_EQ(::chmod(store().c_str(), 0400), 0);
  EXPECT_FALSE(restoreProxy());
  EXPECT_TRUE(same(readProxy(), kOurs));
  ASSERT_TRUE(held());
  EXPECT_NE(readAll(dataDir + "/state.json").find("\"proxyBackup\""), std::string::npos);
  EXPECT_EQ(log().find("восстановлены прежние настройки"), std::string::npos);

  ASSERT_EQ(::chmod(store().c_str(), 0600), 0);
  ASSERT_TRUE(restoreProxy());
  EXPECT_TRUE(same(readProxy(), user));
  EXPECT_FALSE(held());
}

TEST_F(SystemProxyTest, CleanupAtStart) {
  // Nothing of ours: nothing changes, nothing is logged.
  ProxyBackup user = record(1, "proxy.corp:3128", "<local>");
  ASSERT_TRUE(writeProxy(user));
  proxyCleanupAtStart();
  EXPECT_TRUE(same(readProxy(), user));
  EXPECT_EQ(log().find("прокси:"), std::string::npos);

  // A held backup is put back.
  ASSERT_TRUE(enableProxy());
  proxyCleanupAtStart();
  EXPECT_TRUE(same(readProxy(), user));
  EXPECT_FALSE(held());
}

// A GNOME desktop follows our settings while they are in force, and gets the user's own
// values back exactly afterwards, even where they say more than the store does.
TEST_F(SystemProxyTest, DesktopSettingsFollowAndComeBack) {
  if (gsettings({"list-keys", "org.gnome.system.proxy"}).empty()) GTEST_SKIP() << "no gsettings schemas";
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'corp.example'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
  gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['intranet']"});
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  // The keyfile lives in the private folder, never in the user's own settings.
  ASSERT_TRUE(fs::exists(root_ + "/config/glib-2.0/settings/keyfile"));

  ASSERT_TRUE(enableProxy());
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), "10809");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "host"}), "'127.0.0.1'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}),
            "['localhost', '127.*', '10.*', '172.16.*', '192.168.*']");
  ASSERT_TRUE(held());
  EXPECT_EQ(held()->Desktop["org.gnome.system.proxy.http host"], "'corp.example'");
  EXPECT_NE(readAll(dataDir + "/state.json").find("\"desktop\""), std::string::npos);

  ASSERT_TRUE(restoreProxy());
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'corp.example'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), "3128");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}), "['intranet']");
}

}  // namespace
}  // namespace orvane
