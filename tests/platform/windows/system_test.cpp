// The rest of the Windows platform layer: the instance mutex, folders, the root store, the
// Internet Settings key and the https-only opener's rule.
#include <windows.h>

#include <openssl/x509.h>

#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/instance_lock.h"
#include "platform/internet_settings.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trust_roots.h"
#include "platform/windows/wide.h"

namespace {

// The process id keeps parallel test runs from competing for one name. A child has another id, so
// it is given the finished name as an argument.
std::string lockName() { return "ORVANE-Test-" + std::to_string(GetCurrentProcessId()); }

// What another process gets for the named lock.
platform::LockResult otherProcessTries(const std::string& name) {
  // The child reports its LockResult as an exit code raised by 10, which keeps it apart from
  // ordinary codes such as 0 and 1. A wait without a code gives -1 - 10 = -11.
  std::string error;
  platform::Pid pid = platform::Spawn(wintest::ChildOptions("lock", {name}), &error);
  EXPECT_GT(pid, 0) << error;
  return platform::LockResult(platform::WaitProcess(pid).value_or(-1) - 10);
}

TEST(WinInstanceLock, OneHolderPerSessionUntilReleased) {
  std::unique_ptr<platform::InstanceLock> lock;
  std::string error;
  ASSERT_EQ(platform::AcquireInstanceLock(lockName(), &lock, &error), platform::LockResult::kAcquired) << error;
  EXPECT_EQ(otherProcessTries(lockName()), platform::LockResult::kHeldElsewhere);
  std::unique_ptr<platform::InstanceLock> second;
  // A Windows mutex can be taken again by the thread that owns it, so a refusal within the same
  // process has to be tested separately from the one between processes.
  EXPECT_EQ(platform::AcquireInstanceLock(lockName(), &second, &error), platform::LockResult::kHeldElsewhere);
  lock.reset();
  // The child that gets the lock here has ended by the time this returns, so the name is free
  // again for the next line.
  EXPECT_EQ(otherProcessTries(lockName()), platform::LockResult::kAcquired);
  EXPECT_EQ(platform::AcquireInstanceLock(lockName(), &lock, &error), platform::LockResult::kAcquired) << error;
}

TEST(WinInstanceLock, ReleasedWhenTheHolderIsKilled) {
  // A child takes the lock and hangs; killing it must free the name.
  std::unique_ptr<platform::InstanceLock> lock;
  std::string error;
  std::string name = lockName() + "-killed";
  auto o = wintest::ChildOptions("lock-hold", {name});
  platform::Pid pid = platform::Spawn(o, &error);
  ASSERT_GT(pid, 0) << error;
  platform::LockResult r = platform::LockResult::kAcquired;
  // Getting the lock ourselves means the child does not have it yet, so it is given back at once
  // and tried again after 50 ms, for about 10 s at most (200 rounds). Any other result ends the
  // loop, and the assertion below accepts only kHeldElsewhere.
  for (int i = 0; i < 200 && (r = platform::AcquireInstanceLock(name, &lock, &error)) == platform::LockResult::kAcquired; ++i) {
    lock.reset();
    Sleep(50);
  }
  ASSERT_EQ(r, platform::LockResult::kHeldElsewhere) << "the child never took the lock";
  platform::KillProcess(pid, false);
  // The system frees the mutex when the process ends, so the end is awaited before the name is
  // tried again.
  platform::WaitProcess(pid);
  EXPECT_EQ(platform::AcquireInstanceLock(name, &lock, &error), platform::LockResult::kAcquired) << error;
}

TEST(WinPaths, FoldersFollowTheUsersProfile) {
  std::string appData = platform::win::Env(L"APPDATA");
  ASSERT_FALSE(appData.empty());
  EXPECT_EQ(platform::userConfigDir(), appData);
  EXPECT_EQ(platform::runtimeDir(), platform::win::Env(L"LOCALAPPDATA"));
  std::string exe = platform::exePath();
  EXPECT_NE(exe.find("platform_windows_test.exe"), std::string::npos) << exe;
  // The path is converted to UTF-16 for the wide call, so a profile folder with non-ASCII letters
  // is found too.
  EXPECT_NE(GetFileAttributesW(platform::win::Wide(exe).c_str()), INVALID_FILE_ATTRIBUTES) << exe;
  EXPECT_FALSE(platform::hostName().empty());
}

TEST(WinTrustRoots, TheStoreGivesCertificates) {
  auto roots = platform::systemRootCertificates();
  ASSERT_FALSE(roots.empty());
  for (const auto& der : roots) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
    // vector's own. X509_free accepts null, so a failed parse needs no branch.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    EXPECT_NE(x, nullptr);
    X509_free(x);
  }
}

// The key's four values as they were, put back whatever the test does.
class WinInternetSettings : public ::testing::Test {
 protected:
  // The tests write to the real settings of the current user, so the values are read before a test
  // body changes them. TearDown also runs after a failed assertion in the body.
  void SetUp() override { ASSERT_TRUE(platform::ReadInternetSettings("", &saved_)); }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(platform::WriteInternetSettings("", saved_, &error)) << error;
  }
  platform::InternetSettingsValues saved_;
};

TEST_F(WinInternetSettings, ValuesRoundTripAndAnEmptyScriptIsDeleted) {
  // The order matters: the second case stores a script address and the third has none, so writing
  // the third must delete what the second left. The Cyrillic texts check the conversion to and
  // from UTF-16.
  const platform::InternetSettingsValues cases[] = {
      {1, "127.0.0.1:10809", "localhost;127.*;<local>", ""},
      {0, "", "", "http://127.0.0.1:1/proxy.pac"},
      {1, "прокси.example:8080", "*.пример", ""},
  };
  for (const auto& want : cases) {
    std::string error;
    ASSERT_TRUE(platform::WriteInternetSettings("", want, &error)) << error;
    platform::AnnounceInternetSettingsChanged("");
    platform::InternetSettingsValues got;
    ASSERT_TRUE(platform::ReadInternetSettings("", &got));
    EXPECT_EQ(got.ProxyEnable, want.ProxyEnable);
    EXPECT_EQ(got.ProxyServer, want.ProxyServer);
    EXPECT_EQ(got.ProxyOverride, want.ProxyOverride);
    EXPECT_EQ(got.AutoConfigURL, want.AutoConfigURL);
  }
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                          KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  // Asked of the registry directly, since an empty got.AutoConfigURL would not tell a deleted
  // value from a stored empty text. The null buffers ask only whether the value exists.
  EXPECT_EQ(RegQueryValueExW(key, L"AutoConfigURL", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(WinInternetSettings, ValuesOfAnotherTypeReadAsAbsent) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The types are swapped on purpose: the server becomes a number and the switch a text. The size
  // of L"1" counts its NUL, hence two characters.
  DWORD number = 5;
  RegSetValueExW(key, L"ProxyServer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegSetValueExW(key, L"ProxyEnable", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 2 * sizeof(wchar_t));
  // Stored without its terminating NUL, as some programs write text.
  RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"<local>"), 7 * sizeof(wchar_t));
  RegCloseKey(key);
  platform::InternetSettingsValues got;
  ASSERT_TRUE(platform::ReadInternetSettings("", &got));
  EXPECT_EQ(got.ProxyServer, "");
  EXPECT_EQ(got.ProxyEnable, 0u);
  EXPECT_EQ(got.ProxyOverride, "<local>");
  // With the switch read as 0 and no server, there is no desktop proxy to report.
  EXPECT_TRUE(platform::ReadDesktopProxy().empty());
}

TEST(WinOpenUrl, OnlyHttpsAddressesArePassedOn) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/path?q=1", true}, {"http://example.com", false}, {"file:///C:/Windows", false},
      {"https://", false},                    {"https:///x", false},         {"https://a b", false},
      {"https://a\nb", false},                {"ms-settings:network-proxy", false}, {"HTTPS://example.com", false}};
  for (auto [url, ok] : cases) {
    EXPECT_EQ(platform::IsOpenableHttpsUrl(url), ok) << url;
    // Only refused addresses go to the opener: an accepted one would open a browser on the machine
    // running the tests.
    if (!ok) {
      EXPECT_FALSE(platform::OpenHttpsUrl(url)) << url;
    }
  }
}

}  // namespace
