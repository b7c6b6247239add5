// The clipboard belongs to the window's GTK loop; headless runs have none.
#include "platform/clipboard.h"

#include "platform/window.h"

#ifdef ORVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace platform {

bool SetClipboardText(const std::string& text) {
#ifdef ORVANE_HAVE_WEBKIT
  // The call may outlive us when the loop is slow, so it keeps its own copy of the text.
  return RunOnWindowThread([text] {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clip, text.c_str(), int(text.size()));
    gtk_clipboard_store(clip);
  });
#else
  (void)text;
  return false;
#endif
}

}  // namespace platform
