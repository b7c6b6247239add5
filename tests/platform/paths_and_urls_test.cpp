// Folder choice by the XDG rules, the executable's path, and which addresses may be opened.
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/open_url.h"
#include "platform/paths.h"

namespace {

void setOrUnset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(Paths, FoldersFollowTheXdgRules) {
  struct Case {
    const char* configHome;
    const char* runtime;
    const char* home;
    std::string config, run;
  } cases[] = {
      {"/c", "/r", "/h", "/c", "/r"},
      {nullptr, nullptr, "/h", "/h/.config", "/h/.config"},
      {"relative", "also-relative", "/h", "/h/.config", "/h/.config"},
      {nullptr, nullptr, nullptr, "", ""},
  };
  for (const auto& c : cases) {
    setOrUnset("XDG_CONFIG_HOME", c.configHome);
    setOrUnset("XDG_RUNTIME_DIR", c.runtime);
    setOrUnset("HOME", c.home);
    EXPECT_EQ(platform::userConfigDir(), c.config);
    EXPECT_EQ(platform::runtimeDir(), c.run);
  }
}

TEST(Paths, ExePathIsTheResolvedExecutable) {
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(platform::exePath(), resolved);
  EXPECT_FALSE(platform::hostName().empty());
}

TEST(OpenUrl, OnlyWellFormedHttpsAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org/pay?id=1&x=2", true},
      {"https://t.me/share/url?url=https%3A%2F%2Fx", true},
      {"http://example.org/", false},
      {"HTTPS://example.org/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n--help", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.org/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsOpenableHttpsUrl(c.url), c.ok) << c.url;
  EXPECT_FALSE(platform::OpenHttpsUrl("http://example.org/"));
}

}  // namespace
