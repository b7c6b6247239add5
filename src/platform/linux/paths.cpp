// Linux folders follow the XDG base directory rules.
#include "platform/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {
namespace {

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // Relative values are invalid per the XDG rules and must be ignored.
  if (v && v[0] == '/') return v;
  return {};
}

}  // namespace

std::string userConfigDir() {
  if (auto dir = absoluteEnv("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  if (auto home = absoluteEnv("HOME"); !home.empty()) return home + "/.config";
  return {};
}

std::string runtimeDir() {
  if (auto dir = absoluteEnv("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  // Without a runtime folder the user's own configuration folder still belongs to the user
  // alone; a shared folder such as /tmp could be squatted by someone else.
  return userConfigDir();
}

std::string exePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  buf[n] = 0;
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved)) return resolved;
  return buf;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace platform
