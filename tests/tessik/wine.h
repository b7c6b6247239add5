// Test helper: where the Windows tree's tests run under Wine, which differs from Windows in a few
// places (listed in ARCHITECTURE.md); a check that only Windows itself can answer stays out there.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessik::testing {

inline bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Wine binds a UDP socket given 127.0.0.2 to the loopback interface rather than to that address,
// so its datagrams leave from 127.0.0.1: a second loopback host cannot be told from the first.
inline bool SecondLoopbackHostLooksLikeFirst() { return UnderWine(); }

}  // namespace tessik::testing
