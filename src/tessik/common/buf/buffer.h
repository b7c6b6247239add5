// Buffer: a pooled 8192-byte array with a content window [start, end). Move-only; the storage
// goes back to its pool when the Buffer is released or destroyed. Every index is checked: a bad
// position or length (often a peer's) yields an error value, never an access outside the array.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"

namespace tessik::buf {

inline constexpr std::int32_t kSize = 8192;

// Where the storage goes on release.
enum class Ownership : std::uint8_t { Pooled = 0, Borrowed = 1, SizeClass = 2 };

struct WriteResult {
  std::int32_t n = 0;
  Error err;
};

class Buffer {
 public:
  // An absent buffer: no storage, Len/Cap/Available 0.
  Buffer() = default;
  Buffer(Buffer&& other) noexcept { moveFrom(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      Release();
      moveFrom(other);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // A pooled, empty 8192-byte buffer.
  static Buffer New();
  // An empty buffer of at least size bytes from the size-class pool.
  static Buffer NewWithSize(std::int32_t size);
  // A buffer over the caller's storage (never returned to a pool); content empty.
  static Buffer Borrow(std::span<std::uint8_t> storage);
  // A pooled buffer holding a copy of bytes (at most kSize of them).
  static Buffer FromBytes(std::span<const std::uint8_t> bytes);

  // Returns the storage to its pool and clears every field; no-op when absent.
  void Release();
  bool HasStorage() const { return v_ != nullptr; }

  void Clear() { start_ = end_ = 0; }
  std::int32_t Len() const { return end_ - start_; }
  std::int32_t Cap() const { return cap_; }
  std::int32_t Available() const { return cap_ - end_; }
  bool IsEmpty() const { return start_ == end_; }
  bool IsFull() const { return v_ != nullptr && end_ == cap_; }
  Ownership GetOwnership() const { return own_; }

  std::span<const std::uint8_t> Bytes() const { return {v_ + start_, static_cast<std::size_t>(Len())}; }
  std::span<std::uint8_t> MutableBytes() { return {v_ + start_, static_cast<std::size_t>(Len())}; }
  // Views of the content; negative positions count back from Len(); out of range is an error.
  Result<std::span<const std::uint8_t>> BytesFrom(std::int32_t from) const;
  Result<std::span<const std::uint8_t>> BytesTo(std::int32_t to) const;
  Result<std::span<const std::uint8_t>> BytesRange(std::int32_t from, std::int32_t to) const;
  // Content byte i (from start).
  Result<std::uint8_t> Byte(std::int32_t i) const;
  Error SetByte(std::int32_t i, std::uint8_t b);

  // The storage after end, to be filled and then committed with Extend.
  std::span<std::uint8_t> Room() { return {v_ + end_, static_cast<std::size_t>(Available())}; }
  // Takes n bytes of Room(), filled by the caller (a read), into the content; beyond it an error.
  Error Commit(std::int32_t n);
  // Grows end by n and returns the new, zero-filled room; beyond the storage an error.
  Result<std::span<std::uint8_t>> Extend(std::int32_t n);
  // Content becomes the old content's [from, to) (negative: from the end); cursors are then
  // clamped and bytes newly exposed at the end zeroed. to < from, or an end past the storage,
  // is an error and leaves the buffer unchanged.
  Error Resize(std::int32_t from, std::int32_t to);
  // start += n, clamped into [0, end].
  void Advance(std::int32_t n);

  // Copies what fits after end; a partial write returns the count and BufferFull.
  WriteResult Write(std::span<const std::uint8_t> bytes);
  WriteResult WriteString(std::string_view s);
  Error WriteByte(std::uint8_t b);

  // Copies content out; an empty buffer gives Eof. Emptied buffers are cleared.
  Result<std::int32_t> Read(std::span<std::uint8_t> out);
  Result<std::uint8_t> ReadByte();
  // Takes n content bytes (a view valid until the buffer changes); fewer available gives Eof.
  Result<std::span<const std::uint8_t>> ReadBytes(std::int32_t n);

  std::string String() const { return std::string(reinterpret_cast<const char*>(v_ + start_), Len()); }

  // For datagram payloads: the peer this datagram came from or goes to.
  std::shared_ptr<const net::Destination> UDP;

 private:
  void moveFrom(Buffer& o) noexcept;
  void clamp();

  std::uint8_t* v_ = nullptr;
  std::int32_t cap_ = 0;
  std::int32_t start_ = 0;
  std::int32_t end_ = 0;
  Ownership own_ = Ownership::Pooled;
};

}  // namespace tessik::buf
