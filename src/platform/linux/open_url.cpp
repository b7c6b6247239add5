// Opening addresses through the desktop's opener (xdg-open), as one argument, never a shell.
#include "platform/open_url.h"

#include "platform/process.h"

namespace platform {

bool IsOpenableHttpsUrl(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  // A host must follow; control characters and spaces never belong in an address, and a
  // leading '-' could be taken for an option by an opener that parses its arguments.
  size_t hostStart = kScheme.size();
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  if (hostEnd == hostStart) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool OpenHttpsUrl(const std::string& url) {
  if (!IsOpenableHttpsUrl(url)) return false;
  SpawnOptions options;
  options.argv = {"xdg-open", url};
  std::string error;
  return SpawnDetached(options, &error);
}

bool OpenProxySettings() {
  SpawnOptions options;
  options.argv = {"gnome-control-center", "network"};
  std::string error;
  return SpawnDetached(options, &error);
}

}  // namespace platform
