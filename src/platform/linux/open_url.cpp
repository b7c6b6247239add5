// Opening addresses through the desktop's opener (xdg-open), as one argument, never a shell.
#include "platform/open_url.h"

#include "platform/process.h"

namespace platform {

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
