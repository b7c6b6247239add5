// A display exists when the environment names an X11 or Wayland display.
#include "platform/display.h"

#include <cstdlib>
#include <cstring>

namespace platform {

bool HeadlessRequested() {
  const char* v = std::getenv("ORVANE_HEADLESS");
  return v && std::strcmp(v, "") != 0 && std::strcmp(v, "0") != 0;
}

bool DisplayAvailable() {
  if (HeadlessRequested()) return false;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace platform
