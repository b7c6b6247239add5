// The application window: a native window holding a browser view of the local page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct WindowOptions {
  std::string dataFolder;    // the browser's own data (storage, cache)
  std::string title;
  int width = 0;
  int height = 0;
  std::string_view icon;     // image bytes (JPEG or PNG); empty: none
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;  // destroys the window
  // Sets the size again without constraining it, so the user may resize the window.
  virtual void SetSize(int width, int height) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the message loop on the calling (main) thread until the window is closed.
  virtual void Run() = 0;
  // Closes the window from a signal or another thread; Run then returns.
  virtual void RequestClose() = 0;
};

// Creates the window on the calling thread, which must be the main thread.
// Returns nullptr and sets *error when no window can be made.
std::unique_ptr<AppWindow> CreateAppWindow(const WindowOptions& options, std::string* error);

// Runs fn on the window's thread and waits for it; false when no window loop is running.
bool RunOnWindowThread(const std::function<void()>& fn);

}  // namespace platform
