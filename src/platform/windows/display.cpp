// Windows always has a desktop to show windows on; only ORVANE_HEADLESS=1 asks for none.
#include "platform/display.h"

#include <cstdlib>
#include <cstring>

namespace platform {

bool HeadlessRequested() {
  const char* v = std::getenv("ORVANE_HEADLESS");
  return v && std::strcmp(v, "") != 0 && std::strcmp(v, "0") != 0;
}

bool DisplayAvailable() { return !HeadlessRequested(); }

}  // namespace platform
