// The application window on Linux: a GTK window holding a WebKitGTK view.
#include "platform/window.h"

#include <condition_variable>
#include <mutex>

#include "platform/linux/gtk_main.h"

#ifdef ORVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace platform {

#ifdef ORVANE_HAVE_WEBKIT
namespace {

// Both pointers are borrowed from GTK and become null together once the window is destroyed,
// whether by the user or by the destructor, so methods test them before use.
class GtkAppWindow : public AppWindow {
 public:
  GtkAppWindow(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkAppWindow::onDestroy), this);
  }
  ~GtkAppWindow() override {
    // Destroying the window emits "destroy" at once, so onDestroy runs while this object is still
    // intact; the loop below then handles the events this leaves queued.
    if (window_) gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  void SetSize(int width, int height) override {
    if (!window_) return;
    // Passing -1 for both lifts any minimum size requested earlier, which would otherwise stop the
    // resize from shrinking the window.
    gtk_widget_set_size_request(window_, -1, -1);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  void Navigate(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }

  void Run() override {
    if (!window_) return;
    // RunOnWindowThread reads this flag and refuses work unless the loop is there to execute it.
    gtk::SetLoopRunning(true);
    gtk_main();
    gtk::SetLoopRunning(false);
  }

  void RequestClose() override {
    // May be called from another thread: the callback runs where the main loop runs, and window_
    // is tested there because the window may have gone in the meantime. This object must outlive
    // the queued callback.
    g_main_context_invoke(
        nullptr,
        [](gpointer self) -> gboolean {
          auto* w = static_cast<GtkAppWindow*>(self);
          if (w->window_) gtk_window_close(GTK_WINDOW(w->window_));
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkAppWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    // The destructor can get here after Run has returned, when there is no loop left to quit.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  GtkWidget* window_;
  WebKitWebView* view_;
};

void setIcon(GtkWindow* window, std::string_view bytes) {
  if (bytes.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf; the window takes its own reference, so the loader can be
    // released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

std::unique_ptr<AppWindow> CreateAppWindow(const WindowOptions& options, std::string* error) {
  if (!gtk::Init()) {
    *error = "cannot open the display";
    return nullptr;
  }
  std::string cache = options.dataFolder + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options.dataFolder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context) {
    *error = "cannot create the browser context";
    return nullptr;
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The context can only be set while the view is being constructed, hence g_object_new with
  // properties. The view keeps its own references to both objects.
  GtkWidget* viewWidget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  if (!viewWidget) {
    *error = "cannot create the browser view";
    return nullptr;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  setIcon(GTK_WINDOW(window), options.icon);
  gtk_container_add(GTK_CONTAINER(window), viewWidget);
  // The page takes the keyboard whenever the window is activated.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer view) -> gboolean {
                     gtk_widget_grab_focus(GTK_WIDGET(view));
                     // FALSE lets GTK's own focus handling continue.
                     return FALSE;
                   }),
                   viewWidget);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(viewWidget);
  return std::make_unique<GtkAppWindow>(window, WEBKIT_WEB_VIEW(viewWidget));
}

// False means either that no loop was running and fn was dropped, or that five seconds passed; in
// the latter case fn may still run later, so what it captures must remain valid beyond this call.
// On the window thread itself fn runs directly, before the wait.
bool RunOnWindowThread(const std::function<void()>& fn) {
  if (!gtk::LoopRunning()) return false;
  struct Call {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  call->fn = fn;
  // The callback gets its own shared reference, so Call survives even if the waiter times out and
  // returns first.
  auto* ref = new std::shared_ptr<Call>(call);
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<std::shared_ptr<Call>*>(p);
        (*c)->fn();
        {
          // Setting done under the lock keeps the wake-up from slipping between the waiter's test
          // and its sleep.
          std::lock_guard lk((*c)->mu);
          (*c)->done = true;
        }
        (*c)->cv.notify_all();
        delete c;
        return G_SOURCE_REMOVE;
      },
      ref);
  std::unique_lock lk(call->mu);
  return call->cv.wait_for(lk, std::chrono::seconds(5), [&] { return call->done; });
}

#else

std::unique_ptr<AppWindow> CreateAppWindow(const WindowOptions&, std::string* error) {
  *error = "built without a window component";
  return nullptr;
}

bool RunOnWindowThread(const std::function<void()>&) { return false; }

#endif

}  // namespace platform
