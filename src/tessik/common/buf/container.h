// MultiBufferContainer: one MultiBuffer read and written as a byte stream (in-memory
// assembly of a message before it is sent, or a captured stream in tests).
#pragma once

#include <cstdint>
#include <span>

#include "tessik/common/buf/multi_buffer.h"

namespace tessik::buf {

class MultiBufferContainer {
 public:
  MultiBufferContainer() = default;
  explicit MultiBufferContainer(MultiBuffer mb) : mb_(std::move(mb)) {}

  // Moves bytes from the front; an empty container gives Eof.
  Result<std::int32_t> Read(std::span<std::uint8_t> out);
  // Hands out everything held; the container is empty afterwards.
  MultiBuffer ReadMultiBuffer();
  // Appends a copy of the bytes; always takes all of them.
  std::int32_t Write(std::span<const std::uint8_t> bytes);
  // Takes the list over.
  void WriteMultiBuffer(MultiBuffer mb) { mb_.Append(std::move(mb)); }
  // Releases everything held.
  void Close() { mb_.Release(); }

  std::int64_t Len() const { return mb_.Len(); }
  std::string String() const { return mb_.String(); }

 private:
  MultiBuffer mb_;
};

}  // namespace tessik::buf
