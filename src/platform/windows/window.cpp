// The application window on Windows: a top-level window holding a WebView2 browser control.
//
// No SDK is involved. The few COM interfaces the window calls are declared below in the order of
// their published reference (slots the window never calls keep their place under their own
// names), and the runtime is found the way its installer records it: the "pv" value of its
// EdgeUpdate client key, per machine or per user. The environment is made through the loader
// library when one ships beside the executable, else through the installed runtime's own entry.
#include "platform/window.h"

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/windows/wide.h"

namespace platform {
namespace {

// ---- The WebView2 interfaces the window uses.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
};

// Only the leading slots up to Navigate are declared. Calls go by position in the table, so the
// tail can be left off for an interface that is only called here, but nothing may be inserted,
// removed or reordered before Navigate.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
};

enum { kMoveFocusProgrammatic = 0 };

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, ICoreWebView2Controller*) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT, ICoreWebView2Environment*) = 0;
};

constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// The loader library's documented entry, and the runtime's own one that the loader calls.
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using CreateEnvironmentInternalFn =
    HRESULT(STDAPICALLTYPE*)(BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                             IUnknown* options, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A completion handler calling back into the window while it is being made.
template <class Iface, class Arg>
class Completion final : public Iface {
 public:
  // The callback is a plain function pointer plus a context pointer, which Invoke hands back as
  // the first argument. This lets one template serve both completion interfaces, with static
  // members of the window as targets.
  Completion(const GUID& iid, void (*fn)(void*, HRESULT, Arg*), void* ctx) : iid_(iid), fn_(fn), ctx_(ctx) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Answers to exactly two ids, IUnknown and the one given at construction. A successful answer
    // adds a reference that the asker must release.
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The decremented value is kept in a local because the object may be gone by the time the
    // count is returned.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* arg) override {
    fn_(ctx_, result, arg);
    return S_OK;
  }

 private:
  // Starts at one, the reference held by whoever wrote `new`. That creator calls Release after
  // passing the handler on, and from then on the references taken by the browser runtime decide
  // its lifetime.
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  void (*fn_)(void*, HRESULT, Arg*);
  void* ctx_;
};

// ---- Finding the runtime.
constexpr wchar_t kClientKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Reads one string value of the client key. A missing key, a missing value, a value of another
// type and one too long for the buffer all give an empty string, so callers need a single test.
std::wstring regString(HKEY root, REGSAM view, const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(root, kClientKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
  wchar_t buf[1024];
  // One character is held back from the size offered, because the registry does not promise that
  // stored strings are terminated. At most 2046 bytes come back, so the terminator written below
  // lands at index 1023 at the latest, the last slot of the buffer.
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  std::wstring out;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    buf[size / sizeof(wchar_t)] = L'\0';
    out = buf;
  }
  RegCloseKey(key);
  return out;
}

// Cuts at the last separator of either kind and drops it: "C:\app\x.exe" gives "C:\app". A path
// without a separator gives an empty string.
std::wstring folderOf(const std::wstring& path) {
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring moduleFolder() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  // GetModuleFileNameW reports a truncated path by returning the full buffer size, so a result
  // that reaches it is treated as a failure and not as a usable path.
  return n == 0 || n >= std::size(buf) ? std::wstring() : folderOf(std::wstring(buf, n));
}

// The installed runtime's browser library: per machine (the 32-bit registry view, where its
// installer writes on 64-bit Windows), then per user. A missing, empty or "0.0.0.0" version
// means no runtime.
std::wstring installedRuntimeLibrary() {
  struct Place {
    HKEY root;
    REGSAM view;
  };
  // The first place that names a version and whose library file exists wins. A machine-wide entry
  // whose file is missing does not end the search; the per-user entry is still tried.
  for (Place p : {Place{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, Place{HKEY_CURRENT_USER, 0}}) {
    std::wstring version = regString(p.root, p.view, L"pv");
    if (version.empty() || version == L"0.0.0.0") continue;
    std::wstring base = regString(p.root, p.view, L"location");
    // Without a recorded location the usual install folder is assumed, under the local application
    // data for a per-user install and under the 32-bit program folder for a machine-wide one.
    if (base.empty()) {
      std::string fallback =
          p.root == HKEY_CURRENT_USER ? win::Env(L"LOCALAPPDATA") : win::Env(L"ProgramFiles(x86)");
      if (fallback.empty()) continue;
      base = win::Wide(fallback) + L"\\Microsoft\\EdgeWebView\\Application";
    }
    std::wstring dll = base + L"\\" + version + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    if (GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return dll;
  }
  return {};
}

// Starts making the browser environment; false (with *error) when there is no runtime to ask.
bool startEnvironment(const std::wstring& dataFolder,
                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h, std::string* error) {
  std::wstring loader = moduleFolder() + L"\\WebView2Loader.dll";
  // The altered search path makes the library's own dependencies resolve from its folder instead
  // of the executable's. On success the module is never freed, since the environment keeps running
  // code from it.
  if (HMODULE m = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    if (auto fn = reinterpret_cast<CreateEnvironmentFn>(
            reinterpret_cast<void*>(GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")))) {
      // Success only means the request was accepted; the environment itself is delivered later to
      // the handler. A failure here is final, while a loader that is absent or lacks the entry
      // point falls through to the installed runtime.
      HRESULT hr = fn(nullptr, dataFolder.c_str(), nullptr, h);
      if (SUCCEEDED(hr)) return true;
      *error = "WebView2: " + win::ErrorText(DWORD(hr));
      return false;
    }
  }
  std::wstring runtime = installedRuntimeLibrary();
  if (runtime.empty()) {
    *error = "the WebView2 runtime is not installed";
    return false;
  }
  HMODULE m = LoadLibraryExW(runtime.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto fn = m ? reinterpret_cast<CreateEnvironmentInternalFn>(
                    reinterpret_cast<void*>(GetProcAddress(m, "CreateWebViewEnvironmentWithOptionsInternal")))
              : nullptr;
  if (!fn) {
    *error = "the WebView2 runtime cannot be loaded";
    return false;
  }
  HRESULT hr = fn(TRUE, /*installed runtime*/ 0, dataFolder.c_str(), nullptr, h);
  if (FAILED(hr)) {
    *error = "WebView2: " + win::ErrorText(DWORD(hr));
    return false;
  }
  return true;
}

// ---- The window.
constexpr wchar_t kClassName[] = L"OrvaneWindow";
// Private message whose lParam carries a heap-allocated std::function. RunOnWindowThread posts it
// and the window procedure runs and deletes it.
constexpr UINT kRunCall = WM_APP + 1;
// The window whose message loop is running, or null outside Run. It is atomic because
// RunOnWindowThread reads it from other threads to decide whether a call can be delivered.
std::atomic<HWND> loopWindow{nullptr};

void makeDpiAware() {
  // Per-monitor awareness (Windows 10 1703 and later): the browser draws sharply and the size
  // below is scaled by the monitor's DPI instead of the whole window being stretched.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  // Looked up by name so that the program still starts on systems whose user32 lacks the function.
  // It has to run before the first window is made, as the awareness of the process is fixed from
  // then on.
  if (auto fn = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
    fn(reinterpret_cast<HANDLE>(-4));  // per monitor, version 2
}

// Gives the DPI of the window's monitor, or 96 (100 % scaling) when the function is missing, the
// handle is null or the call fails. The result is therefore never zero, and the entry point is
// looked up once.
UINT dpiOf(HWND hwnd) {
  using GetDpiFn = UINT(WINAPI*)(HWND);
  static auto fn = reinterpret_cast<GetDpiFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  UINT dpi = fn && hwnd ? fn(hwnd) : 0;
  return dpi ? dpi : 96;
}

class WebViewWindow : public AppWindow {
 public:
  // Teardown runs from the inside out: the controller is closed before its reference is dropped,
  // the other COM references follow, then the window, and COM itself last because no interface may
  // be released after it is shut down. Each step tests its own member, so a window whose Create
  // stopped halfway is cleaned up as well.
  ~WebViewWindow() override {
    if (controller_) {
      controller_->Close();
      controller_->Release();
    }
    if (webview_) webview_->Release();
    if (env_) env_->Release();
    if (hwnd_) DestroyWindow(hwnd_);
    if (comReady_) CoUninitialize();
  }

  // Makes the window, then pumps messages until the browser control has arrived, failed or taken
  // too long. On false the caller destroys the object, and the destructor releases whatever was
  // already made.
  bool Create(const WindowOptions& o, std::string* error) {
    // Both S_OK and S_FALSE (already initialised on this thread) count as success and need a
    // matching CoUninitialize. If the thread already uses another threading model the call fails,
    // and the destructor must then leave COM alone.
    comReady_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    makeDpiAware();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WebViewWindow::proc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));  // the executable's own icon, when it has one
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour index is passed as index plus one, so that index zero is not mistaken for a
    // null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // a second window in the same run finds the class already there
    // The last argument reaches the window procedure in WM_NCCREATE, which is how it learns which
    // object the window belongs to. Width and height are still unscaled here, since the DPI is
    // known only once the window is on a monitor; placeCentred corrects them.
    hwnd_ = CreateWindowExW(0, kClassName, win::Wide(o.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, o.width, o.height, nullptr, nullptr, inst, this);
    if (!hwnd_) {
      *error = "cannot create the window: " + win::ErrorText(GetLastError());
      return false;
    }
    placeCentred(o.width, o.height);

    std::wstring data = win::Wide(o.dataFolder);
    for (auto& c : data)
      if (c == L'/') c = L'\\';
    auto* handler =
        new Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, ICoreWebView2Environment>(
            kIidEnvironmentCompleted, &WebViewWindow::onEnvironment, this);
    bool started = startEnvironment(data, handler, error);
    // Drops the creator's reference whether or not the start succeeded. A request still in
    // progress lives on through the runtime's own reference.
    handler->Release();
    if (!started) return false;
    // The environment and the browser control arrive through the message loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MSG msg;
    // Both callbacks run inside DispatchMessageW on this thread, so done_ needs no lock. A steady
    // clock keeps changes to the system time from stretching or cutting the wait.
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      } else {
        // Sleeps until input arrives, but for at most 100 ms, so the deadline is checked even when
        // no message comes.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      }
    }
    // The control is the test of success, not done_, which fail() sets too. An empty failure_
    // means that neither callback reported anything before the deadline.
    if (!webview_) {
      *error = failure_.empty() ? "the WebView2 runtime did not answer" : failure_;
      return false;
    }
    return true;
  }

  void SetSize(int width, int height) override { placeCentred(width, height); }

  void Navigate(const std::string& url) override {
    if (webview_) webview_->Navigate(win::Wide(url).c_str());
  }

  void Run() override {
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
    // Published only now that messages are about to be pumped; before this point RunOnWindowThread
    // returns false instead of posting a call and waiting for it.
    loopWindow = hwnd_;
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT, which WM_DESTROY posts, and -1 on an error; comparing
    // with zero ends the loop for both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    loopWindow = nullptr;
  }

  void RequestClose() override {
    // Posted rather than carried out here, because DestroyWindow works only on the thread that
    // owns the window. The default handling of WM_CLOSE destroys it there, WM_DESTROY posts the
    // quit message, and Run returns.
    if (HWND h = hwnd_) PostMessageW(h, WM_CLOSE, 0, 0);
  }

 private:
  // Sizes are in pixels at 100 % scaling; the window keeps its place in the middle of the work
  // area of the screen it is on.
  void placeCentred(int width, int height) {
    if (!hwnd_) return;
    UINT dpi = dpiOf(hwnd_);
    // At 144 DPI (150 %) a requested 1280 by 800 becomes 1920 by 1200 pixels; at 96 DPI it stays
    // as given.
    int w = MulDiv(width, int(dpi), 96), h = MulDiv(height, int(dpi), 96);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    // If the monitor cannot be queried, the area equals the window's own size, so the window lands
    // at 0,0.
    RECT area{0, 0, w, h};
    if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &mi)) area = mi.rcWork;
    int x = area.left + ((area.right - area.left) - w) / 2;
    int y = area.top + ((area.bottom - area.top) - h) / 2;
    // The top edge is kept inside the work area so that the title bar stays within reach. In a
    // work area 1040 high starting at 0, a window 1200 high would get y = -80 and is placed at 0
    // instead; one 800 high gets 120.
    SetWindowPos(hwnd_, nullptr, x, y > area.top ? y : area.top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // Stretches the control over the client area. WM_SIZE can arrive before the controller exists
  // and is then ignored here, which is why onController calls this once itself.
  void fitBrowser() {
    if (!controller_) return;
    RECT r;
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  // First of the two asynchronous steps: keeps the environment and asks it for a controller inside
  // the window. done_ stays false on success, so Create goes on pumping until onController or fail
  // sets it.
  static void onEnvironment(void* self, HRESULT hr, ICoreWebView2Environment* env) {
    auto* w = static_cast<WebViewWindow*>(self);
    if (FAILED(hr) || !env) {
      w->fail("WebView2: " + win::ErrorText(DWORD(hr)));
      return;
    }
    // The argument is only lent for the duration of the callback; without a reference of its own
    // the window would hold a dangling pointer after returning.
    env->AddRef();
    w->env_ = env;
    auto* handler =
        new Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2Controller>(
            kIidControllerCompleted, &WebViewWindow::onController, w);
    hr = env->CreateCoreWebView2Controller(w->hwnd_, handler);
    handler->Release();
    if (FAILED(hr)) w->fail("WebView2: " + win::ErrorText(DWORD(hr)));
  }

  static void onController(void* self, HRESULT hr, ICoreWebView2Controller* controller) {
    auto* w = static_cast<WebViewWindow*>(self);
    ICoreWebView2* webview = nullptr;
    // get_CoreWebView2 runs only when the result is good and the controller is present. The view
    // it returns already carries a reference for the caller, so unlike the controller it gets no
    // AddRef below.
    if (FAILED(hr) || !controller || FAILED(controller->get_CoreWebView2(&webview)) || !webview) {
      // When the callback itself succeeded but the view could not be had, hr would read as
      // success, so a general failure code is reported in its place.
      w->fail("WebView2: " + win::ErrorText(DWORD(FAILED(hr) ? hr : E_FAIL)));
      return;
    }
    controller->AddRef();
    w->controller_ = controller;
    w->webview_ = webview;
    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(webview->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->Release();
    }
    w->fitBrowser();
    controller->MoveFocus(kMoveFocusProgrammatic);
    // Set last, once both pointers are stored and the control is sized, because it ends the wait
    // in Create.
    w->done_ = true;
  }

  // Records the reason and ends the wait in Create, which passes the text to its caller.
  void fail(std::string why) {
    failure_ = std::move(why);
    done_ = true;
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Stores the object passed to CreateWindowExW. Messages that come before this one find no
    // object, hence the null checks on w, and this message still goes on to DefWindowProcW,
    // without which creation would fail.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* w = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_SIZE:
        if (w) w->fitBrowser();
        return 0;
      case WM_ACTIVATE:
        // The page takes the keyboard whenever the window is activated.
        if (w && w->controller_ && LOWORD(wp) != WA_INACTIVE)
          w->controller_->MoveFocus(kMoveFocusProgrammatic);
        return 0;
      case WM_DPICHANGED: {
        auto* r = reinterpret_cast<RECT*>(lp);
        // Windows suggests a rectangle already scaled for the new monitor. Taking it as it is
        // keeps the window's apparent size, and the resulting WM_SIZE refits the browser.
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case kRunCall: {
        auto* task = reinterpret_cast<std::function<void()>*>(lp);
        (*task)();
        delete task;
        return 0;
      }
      case WM_DESTROY:
        // Clearing the handle keeps the destructor from destroying the window a second time, and
        // makes later size, run and close requests do nothing. Clearing the user data detaches the
        // object from messages that still follow.
        if (w) w->hwnd_ = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND hwnd_ = nullptr;
  bool comReady_ = false;
  bool done_ = false;
  std::string failure_;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* webview_ = nullptr;
};

}  // namespace

std::unique_ptr<AppWindow> CreateAppWindow(const WindowOptions& options, std::string* error) {
  auto window = std::make_unique<WebViewWindow>();
  if (!window->Create(options, error)) return nullptr;
  return window;
}

// Runs fn on the window's thread and waits for it. True means it has finished; false means no loop
// was running, the post failed or five seconds passed, and in that last case the call may still
// run later.
bool RunOnWindowThread(const std::function<void()>& fn) {
  HWND hwnd = loopWindow;
  if (!hwnd) return false;
  // On the window's own thread the call is made directly. Waiting for a posted message there would
  // block the very loop that has to deliver it.
  if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
    fn();
    return true;
  }
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  // The window thread owns the task and deletes it once run; the task keeps the shared state
  // alive for a caller that gave up waiting.
  auto* task = new std::function<void()>([call, fn] {
    fn();
    std::lock_guard lk(call->mu);
    call->done = true;
    call->cv.notify_all();
  });
  // Addressed to the window rather than the thread, so nested loops such as the one during a
  // window drag deliver it too. Ownership of the task passes on only when the post succeeds.
  if (!PostMessageW(hwnd, kRunCall, 0, reinterpret_cast<LPARAM>(task))) {
    delete task;
    return false;
  }
  std::unique_lock lk(call->mu);
  // The predicate is checked before waiting, so a task that finished before the lock was taken is
  // not missed.
  return call->cv.wait_for(lk, std::chrono::seconds(5), [&] { return call->done; });
}

}  // namespace platform
