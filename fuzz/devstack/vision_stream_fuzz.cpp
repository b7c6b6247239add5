// Fuzzes the tunnel server's side of the Vision flow with what a client controls: the bytes after
// the request header are unpadded (frames may span reads, any command and length), and the same
// bytes written back go through the inner-traffic filter and the framing. Seeds open with the
// user id below, so inputs near them reach every frame state.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "vision_server.h"

namespace {

// Hands the input out in reads of varying size; writes go nowhere.
class Replay final : public devstack::ByteStream {
 public:
  Replay(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  long Read(std::uint8_t* out, std::size_t n) override {
    if (at_ == size_) return 0;
    std::size_t take = std::min({n, size_ - at_, std::size_t(1) + data_[at_] % 97});
    std::copy(data_ + at_, data_ + at_ + take, out);
    at_ += take;
    return static_cast<long>(take);
  }
  bool WriteAll(const std::uint8_t*, std::size_t) override { return true; }
  void CloseWrite() override {}
  void Close() override {}

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::array<std::uint8_t, 16> user = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Replay inner(data, size);
  devstack::VisionServerStream s(inner, user, {}, nullptr);
  std::uint8_t b[4096];
  while (s.Read(b, sizeof b) > 0) {
  }
  s.WriteAll(data, size);
  s.WriteAll(data, size);
  return 0;
}
