// The application window on Windows is not carried over yet: the program runs headless there.
#include "platform/window.h"

namespace platform {

std::unique_ptr<AppWindow> CreateAppWindow(const WindowOptions&, std::string* error) {
  *error = "no window on this system yet";
  return nullptr;
}

bool RunOnWindowThread(const std::function<void()>&) { return false; }

}  // namespace platform
