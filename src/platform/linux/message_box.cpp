// msgBox as a GTK dialog, or on standard error when there is no display (headless runs).
#include "platform/message_box.h"

#include <cstdio>

#include "platform/linux/gtk_main.h"

#ifdef ORVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace platform {

void msgBox(const std::string& text) {
#ifdef ORVANE_HAVE_WEBKIT
  if (gtk::Init()) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Orvane");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return;
  }
#endif
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
