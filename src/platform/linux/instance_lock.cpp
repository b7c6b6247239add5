// The single-instance lock as flock() on a lock file in the runtime folder: the kernel drops
// it when the process dies, so a crashed run never blocks the next start.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace platform {
namespace {

class FileLock : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

LockResult AcquireInstanceLock(const std::string& name, std::unique_ptr<InstanceLock>* lock,
                               std::string* error) {
  std::string dir = runtimeDir();
  if (dir.empty()) {
    *error = "no runtime folder";
    return LockResult::kFailed;
  }
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + name + ".lock";
  // O_CLOEXEC keeps the lock out of every child: a child holding it would keep the next
  // start out long after we have gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return LockResult::kFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return LockResult::kHeldElsewhere;
    *error = path + ": " + std::strerror(e);
    return LockResult::kFailed;
  }
  *lock = std::make_unique<FileLock>(fd);
  return LockResult::kAcquired;
}

}  // namespace platform
