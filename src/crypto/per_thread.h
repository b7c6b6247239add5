// PerThread<T>(): one T for each thread that asks, destroyed when that thread ends.
// mingw destroys thread_local objects after their storage has been freed, so on Windows the
// object lives on the heap behind a plain thread_local pointer, and a fiber-local slot's callback
// (it runs when any thread ends, ours or one the system made) deletes it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane::crypto {

template <class T>
T& PerThread() {
#ifdef _WIN32
  static const DWORD slot = FlsAlloc([](void* obj) { delete static_cast<T*>(obj); });
  thread_local T* obj = nullptr;
  if (obj == nullptr) {
    obj = new T();
    if (slot != FLS_OUT_OF_INDEXES) FlsSetValue(slot, obj);
  }
  return *obj;
#else
  thread_local T obj;
  return obj;
#endif
}

}  // namespace orvane::crypto
