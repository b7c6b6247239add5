// The single-instance lock of the interactive application: held for the whole run and
// released by the operating system when the process ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // releases the lock
};

enum class LockResult { kAcquired, kHeldElsewhere, kFailed };

// Tries once, without waiting. On kAcquired *lock holds the lock; on kFailed *error says why.
LockResult AcquireInstanceLock(const std::string& name, std::unique_ptr<InstanceLock>* lock,
                               std::string* error);

}  // namespace platform
