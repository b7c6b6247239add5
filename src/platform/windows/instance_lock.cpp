// The single-instance lock as a named mutex in the session's own namespace ("Local\"), made and
// not owned: the system closes the handle when the process ends, however it ends. The handle
// is not inheritable, so no child keeps the next start out after we have gone.
#include "platform/instance_lock.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace platform {
namespace {

class MutexLock : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

LockResult AcquireInstanceLock(const std::string& name, std::unique_ptr<InstanceLock>* lock,
                               std::string* error) {
  if (name.empty() || name.find('\\') != std::string::npos) {
    *error = "bad lock name";
    return LockResult::kFailed;
  }
  std::wstring full = L"Local\\" + win::Wide(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
  DWORD e = GetLastError();
  if (!h) {
    // A same-named object of another kind, or one we may not open, still means someone holds it.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_HANDLE) return LockResult::kHeldElsewhere;
    *error = win::Utf8(full) + ": " + win::ErrorText(e);
    return LockResult::kFailed;
  }
  if (e == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return LockResult::kHeldElsewhere;
  }
  *lock = std::make_unique<MutexLock>(h);
  return LockResult::kAcquired;
}

}  // namespace platform
