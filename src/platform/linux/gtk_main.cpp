// GTK start-up for the desktop facilities; without WebKitGTK in the build it reports no display.
#include "platform/linux/gtk_main.h"

#include <atomic>
#include <mutex>

#include "platform/display.h"

#ifdef ORVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace platform::gtk {
namespace {
std::atomic<bool> loopRunning{false};
}

bool Init() {
#ifdef ORVANE_HAVE_WEBKIT
  static std::once_flag once;
  static bool ok = false;
  if (!DisplayAvailable()) return false;
  std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr); });
  return ok;
#else
  return false;
#endif
}

void SetLoopRunning(bool running) { loopRunning = running; }
bool LoopRunning() { return loopRunning; }

}  // namespace platform::gtk
