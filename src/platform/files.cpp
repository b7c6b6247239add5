// What files do alike on every system, built on each system's own calls in linux/ and windows/.
#include "platform/files.h"

namespace platform {

File::~File() {
  Close();
}

File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNone;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  File f = File::Open(path, File::Mode::kRead);
  if (!f.ok()) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    int64_t n = f.Read(buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

}  // namespace platform
