// MultiBufferContainer.
#include "tessik/common/buf/container.h"

namespace tessik::buf {

Result<std::int32_t> MultiBufferContainer::Read(std::span<std::uint8_t> out) {
  if (mb_.IsEmpty()) {
    mb_.Release();
    return Error::Eof();
  }
  auto [rest, n] = SplitBytes(std::move(mb_), out);
  mb_ = std::move(rest);
  return n;
}

MultiBuffer MultiBufferContainer::ReadMultiBuffer() {
  MultiBuffer mb = std::move(mb_);
  mb_ = MultiBuffer();
  return mb;
}

std::int32_t MultiBufferContainer::Write(std::span<const std::uint8_t> bytes) {
  mb_ = MergeBytes(std::move(mb_), bytes);
  return static_cast<std::int32_t>(bytes.size());
}

}  // namespace tessik::buf
