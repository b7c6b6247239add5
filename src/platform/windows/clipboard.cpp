// The Windows clipboard, as Unicode text.
#include "platform/clipboard.h"

#include <windows.h>

#include <cstring>

#include "platform/display.h"
#include "platform/windows/wide.h"

namespace platform {

bool SetClipboardText(const std::string& text) {
  if (HeadlessRequested()) return false;
  std::wstring w = win::Wide(text);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  if (!mem) return false;
  void* p = GlobalLock(mem);
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(mem);
  // Another program may hold the clipboard for a moment.
  bool opened = false;
  for (int i = 0; i < 10 && !(opened = OpenClipboard(nullptr)); ++i) Sleep(20);
  if (!opened) {
    GlobalFree(mem);
    return false;
  }
  EmptyClipboard();
  bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  CloseClipboard();
  if (!ok) GlobalFree(mem);  // on success the clipboard owns it
  return ok;
}

}  // namespace platform
