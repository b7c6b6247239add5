// Bridge commands about the program and the desktop: version, platform, device name,
// clipboard and opening addresses.
#include "orvane/bridge/bridge.h"
#include "orvane/version.h"
#include "platform/clipboard.h"
#include "platform/open_url.h"
#include "platform/paths.h"

namespace orvane {

void addSystemCommands(CommandTable& t) {
  t.add("version", [](const BridgeArgs&) -> nlohmann::json { return std::string(kVersion); });
  // The service knows this program as its Windows client; the page and the service expect these.
  t.add("platform", [](const BridgeArgs&) -> nlohmann::json { return "windows"; });
  t.add("deviceName", [](const BridgeArgs&) -> nlohmann::json { return "Windows " + platform::hostName(); });
  t.add("copy", [](const BridgeArgs& a) -> nlohmann::json {
    platform::SetClipboardText(a.text(0));
    return nullptr;
  });
  t.add("open", [](const BridgeArgs& a) -> nlohmann::json {
    std::string url = a.text(0);
    if (url.rfind("https://", 0) == 0) platform::OpenHttpsUrl(url);
    return nullptr;
  });
  t.add("openVpnSettings", [](const BridgeArgs&) -> nlohmann::json {
    platform::OpenProxySettings();
    return nullptr;
  });
}

}  // namespace orvane
