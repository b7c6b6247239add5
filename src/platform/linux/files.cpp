// Files on Linux: plain descriptors opened close-on-exec; a new file's name is never followed
// through a link.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

File File::Open(const std::string& path, Mode mode, unsigned perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  File f;
  int fd;
  do fd = ::open(path.c_str(), flags, mode_t(perm));
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) f.handle_ = fd;
  return f;
}

int64_t File::Read(void* buffer, size_t size) {
  if (!ok()) return -1;
  for (;;) {
    ssize_t n = ::read(int(handle_), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool File::WriteAll(std::string_view data) {
  if (!ok()) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(int(handle_), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

bool File::Sync() {
  return ok() && ::fsync(int(handle_)) == 0;
}

bool File::Close() {
  if (!ok()) return true;
  int fd = int(handle_);
  handle_ = kNone;
  return ::close(fd) == 0;
}

bool MakeDirs(const std::string& path, unsigned perm) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), mode_t(perm));
  return IsDirectory(path);
}

bool IsDirectory(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 ? int64_t(sb.st_size) : -1;
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

bool RestrictToOwner(const std::string& folder) {
  return ::chmod(folder.c_str(), 0700) == 0;
}

std::string ResolvedPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path;
  std::string out = r;
  ::free(r);
  return out;
}

std::string LastFileError() {
  return std::strerror(errno);
}

}  // namespace platform
