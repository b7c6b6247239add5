// MultiBuffer: an ordered list of Buffers in which all payload travels. It owns its buffers
// (move-only); whoever drops it releases them, and handing it to a writer hands them over.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "tessik/common/buf/buffer.h"

namespace tessik::buf {

class MultiBuffer {
 public:
  using Storage = boost::container::small_vector<Buffer, 2>;

  MultiBuffer() = default;
  MultiBuffer(MultiBuffer&&) noexcept = default;
  MultiBuffer& operator=(MultiBuffer&&) noexcept = default;
  MultiBuffer(const MultiBuffer&) = delete;
  MultiBuffer& operator=(const MultiBuffer&) = delete;
  explicit MultiBuffer(Buffer b) { bufs_.push_back(std::move(b)); }

  // Total content length.
  std::int64_t Len() const;
  // True when there are no buffers or all are empty.
  bool IsEmpty() const;
  std::size_t Size() const { return bufs_.size(); }
  bool NoBuffers() const { return bufs_.empty(); }

  void PushBack(Buffer b) { bufs_.push_back(std::move(b)); }
  void Append(MultiBuffer other);
  Buffer& operator[](std::size_t i) { return bufs_[i]; }
  const Buffer& operator[](std::size_t i) const { return bufs_[i]; }
  Buffer& Back() { return bufs_.back(); }
  auto begin() { return bufs_.begin(); }
  auto end() { return bufs_.end(); }
  auto begin() const { return bufs_.begin(); }
  auto end() const { return bufs_.end(); }
  Storage& Buffers() { return bufs_; }

  // Releases every buffer (ReleaseMulti).
  void Release() { bufs_.clear(); }
  // Copies the content in order into out until out is full; the list is unchanged.
  std::int32_t Copy(std::span<std::uint8_t> out) const;
  // The concatenation of the buffers' contents.
  std::string String() const;

 private:
  Storage bufs_;
};

// Appends bytes: into the room of the last buffer first, then into new buffers.
MultiBuffer MergeBytes(MultiBuffer mb, std::span<const std::uint8_t> bytes);
// Moves content from the front into out, releasing emptied buffers, until out is full.
std::pair<MultiBuffer, std::int32_t> SplitBytes(MultiBuffer mb, std::span<std::uint8_t> out);
// Takes the first buffer off, copies what fits into out and releases it (the rest is dropped).
std::pair<MultiBuffer, std::int32_t> SplitFirstBytes(MultiBuffer mb, std::span<std::uint8_t> out);
// Takes the first buffer off (an absent buffer when the list is empty).
std::pair<MultiBuffer, Buffer> SplitFirst(MultiBuffer mb);
// Returns {rest, front}: front is the first size bytes of a larger first buffer, or else the
// longest run of whole leading buffers whose total is <= size.
std::pair<MultiBuffer, MultiBuffer> SplitSize(MultiBuffer mb, std::int32_t size);
// Packs buffers whose content fits into the previous buffer's room.
MultiBuffer Compact(MultiBuffer mb);

}  // namespace tessik::buf
