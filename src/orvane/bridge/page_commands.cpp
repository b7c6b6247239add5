// Bridge command with the page's build-time settings: the service's web address (for the invitation
// link and the news), the support and group addresses, the payment provider's domains and the share
// hosts. The page has no other way to learn them, and in the dev profile they change per run.
#include "orvane/bridge/bridge.h"
#include "orvane/settings/settings.h"

namespace orvane {
namespace {

nlohmann::json commaList(const std::string& s) {
  nlohmann::json out = nlohmann::json::array();
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

}  // namespace

void addPageCommands(CommandTable& t) {
  t.add("pageSettings", [](const BridgeArgs&) -> nlohmann::json {
    const Settings& s = settings();
    return {{"service", s.serviceOrigin},
            {"supportChat", s.supportChatUrl},
            {"telegramGroup", s.telegramGroupUrl},
            {"paymentDomains", commaList(s.paymentDomains)},
            {"shareHosts", commaList(s.shareHosts)}};
  });
}

}  // namespace orvane
