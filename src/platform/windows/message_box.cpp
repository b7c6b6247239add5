// msgBox as a MessageBoxW with no owner window, or on standard error in a headless run.
#include "platform/message_box.h"

#include <windows.h>

#include <cstdio>

#include "platform/display.h"
#include "platform/windows/wide.h"

namespace platform {

void msgBox(const std::string& text) {
  if (DisplayAvailable() && MessageBoxW(nullptr, win::Wide(text).c_str(), L"Orvane", MB_OK | MB_ICONINFORMATION) != 0)
    return;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
