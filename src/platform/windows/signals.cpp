// Termination requests on Windows are console control events (Ctrl+C, Ctrl+Break, the console
// closed, log-off, shut-down). The handler only records the event; closing runs as ordinary code
// on the waiting thread. For the last three the system ends the process once the handler
// returns, so the handler holds on while the program closes, and the system's own limit for
// that (about five seconds) is what bounds it.
#include "platform/signals.h"

#include <windows.h>

#include <csignal>

namespace platform {
namespace {

HANDLE eventHandle() {
  static HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return h;
}
volatile LONG received = 0;

BOOL WINAPI onControl(DWORD type) {
  int sig = 0;
  switch (type) {
    case CTRL_C_EVENT: sig = SIGINT; break;
    case CTRL_BREAK_EVENT: sig = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: sig = SIGTERM; break;
    default: return FALSE;
  }
  InterlockedCompareExchange(&received, sig, 0);
  SetEvent(eventHandle());
  if (sig == SIGTERM) Sleep(INFINITE);  // the process ends under us once closing is done
  return TRUE;
}

}  // namespace

void BlockTerminationSignals() {
  eventHandle();
  SetConsoleCtrlHandler(onControl, TRUE);
}

int WaitTerminationSignal() {
  while (WaitForSingleObject(eventHandle(), INFINITE) != WAIT_OBJECT_0) {
  }
  return int(received);
}

int WaitTerminationSignalFor(std::chrono::milliseconds limit) {
  return WaitForSingleObject(eventHandle(), DWORD(limit.count())) == WAIT_OBJECT_0 ? int(received) : 0;
}

}  // namespace platform
