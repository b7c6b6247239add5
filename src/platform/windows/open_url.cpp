// Opening addresses through the shell's handler for the https scheme: the address is handed
// over as the one thing to open, never as part of a command line.
#include "platform/open_url.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/windows/wide.h"

namespace platform {
namespace {

bool shellOpen(const std::wstring& target) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;  // values up to 32 are errors
}

}  // namespace

bool OpenHttpsUrl(const std::string& url) {
  if (!IsOpenableHttpsUrl(url)) return false;
  return shellOpen(win::Wide(url));
}

bool OpenProxySettings() { return shellOpen(L"ms-settings:network-proxy"); }

}  // namespace platform
