// The interactive application: single instance, start sequence, UI server, then the window
// (or, without a display, a headless run until a termination signal), then closing.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "embedded.h"
#include "orvane/app_log.h"
#include "orvane/connection/connection.h"
#include "orvane/run_modes.h"
#include "orvane/run_values.h"
#include "orvane/seams.h"
#include "orvane/server/page_routes.h"
#include "orvane/server/ui_server.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"
#include "orvane/sysproxy/system_proxy.h"
#include "orvane/version.h"
#include "platform/display.h"
#include "platform/instance_lock.h"
#include "platform/message_box.h"
#include "platform/open_url.h"
#include "platform/signals.h"
#include "platform/window.h"

namespace orvane {
namespace {

constexpr int kLockRetries = 20;

std::mutex windowMu;
platform::AppWindow* liveWindow = nullptr;

// Step 1: one interactive instance per user session. Only a start by the update installer
// (with updMarker) waits for a predecessor that is still closing.
bool acquireSingleInstance(std::unique_ptr<platform::InstanceLock>* lock) {
  for (int attempt = 0;; ++attempt) {
    std::string error;
    auto r = platform::AcquireInstanceLock(kInstanceLockName, lock, &error);
    // A lock that cannot be made at all (no runtime folder) must not keep the program from starting.
    if (r != platform::LockResult::kHeldElsewhere) return true;
    if (updMarker.empty() || attempt >= kLockRetries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Runs the window until the user closes it (or a termination signal closes it); false when no
// window could be made, after telling the user.
bool runWindow(const std::string& address) {
  platform::WindowOptions options;
  options.dataFolder = dataDir + "/webview";
  options.title = "Orvane";
  options.width = 440;
  options.height = 860;
  if (const auto* icon = ui::findEmbedded("icon.jpg")) options.icon = icon->data;
  std::string error;
  auto window = platform::CreateAppWindow(options, &error);
  if (!window) {
    platform::msgBox(
        "Для окна Orvane нужен компонент Microsoft Edge WebView2.\n"
        "Он встроен в Windows 10/11; если его нет — установите с сайта Microsoft и запустите Orvane снова.");
    platform::OpenHttpsUrl(settings().webviewDownloadUrl);
    return false;
  }
  window->SetSize(440, 860);
  window->Navigate(address);
  {
    std::lock_guard lk(windowMu);
    liveWindow = window.get();
  }
  std::thread([] {
    platform::WaitTerminationSignal();
    std::lock_guard lk(windowMu);
    if (liveWindow) liveWindow->RequestClose();
  }).detach();
  window->Run();
  vpnStopBlocking();
  {
    std::lock_guard lk(windowMu);
    liveWindow = nullptr;
  }
  window.reset();
  return true;
}

}  // namespace

int runInteractive() {
  // Termination requests are taken by sigwait and count as closing the window; the mask must be
  // set before any thread exists so that every thread inherits it.
  platform::BlockTerminationSignals();
#ifndef _WIN32
  ::signal(SIGPIPE, SIG_IGN);
#endif

  std::unique_ptr<platform::InstanceLock> lock;
  if (!acquireSingleInstance(&lock)) {
    platform::msgBox("Orvane уже запущен.");
    return 0;
  }
  loadState();
  logLine("запуск Orvane %s", kVersion);
  startGuard();
  afterStartUpdate();
  proxyCleanupAtStart();
  token = makeToken();

  std::string error;
  auto server = UiServer::Listen(&error);
  if (!server) {
    platform::msgBox("Не удалось запустить Orvane: " + error);
    return 0;
  }
  server->Serve(makeRouter(), makeGate());
  std::string address = "http://" + server->hostPort() + "/";
  std::printf("%s\n", address.c_str());
  std::fflush(stdout);

  if (platform::DisplayAvailable()) {
    if (!runWindow(address)) return 0;
  } else {
    platform::WaitTerminationSignal();
    vpnStopBlocking();
  }

  bool stopped = server->Stop(std::chrono::seconds(2));
  lock.reset();
  if (!stopped) {
    // A request still busy (an API call may wait 40 s) must not hold up the exit, and the
    // process-wide values it uses must outlive it: leave without running destructors.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace orvane
