// Buffer operations with every position checked against the content and the storage.
#include "tessik/common/buf/buffer.h"

#include <algorithm>
#include <cstring>

#include "tessik/common/buf/pool.h"

namespace tessik::buf {

namespace {

Error outOfRange(const char* what, std::int64_t a, std::int64_t b, std::int64_t len) {
  return Error::New(what, " out of range: [", a, ", ", b, ") of ", len);
}

}  // namespace

Buffer Buffer::New() {
  Buffer b;
  auto block = pool::Alloc(kSize);
  b.v_ = block.data;
  b.cap_ = block.cap;
  b.own_ = Ownership::Pooled;
  return b;
}

Buffer Buffer::NewWithSize(std::int32_t size) {
  Buffer b;
  auto block = pool::Alloc(size);
  b.v_ = block.data;
  b.cap_ = block.cap;
  b.own_ = Ownership::SizeClass;
  return b;
}

Buffer Buffer::Borrow(std::span<std::uint8_t> storage) {
  Buffer b;
  b.v_ = storage.data();
  b.cap_ = static_cast<std::int32_t>(std::min<std::size_t>(storage.size(), INT32_MAX));
  b.own_ = Ownership::Borrowed;
  return b;
}

Buffer Buffer::FromBytes(std::span<const std::uint8_t> bytes) {
  Buffer b = New();
  (void)b.Write(bytes);
  return b;
}

void Buffer::Release() {
  if (v_ != nullptr) {
    // Both pooled kinds go back by capacity: only exact tier sizes are kept.
    if (own_ != Ownership::Borrowed) pool::Free({v_, cap_});
  }
  v_ = nullptr;
  cap_ = start_ = end_ = 0;
  own_ = Ownership::Pooled;
  UDP.reset();
}

void Buffer::moveFrom(Buffer& o) noexcept {
  v_ = o.v_;
  cap_ = o.cap_;
  start_ = o.start_;
  end_ = o.end_;
  own_ = o.own_;
  UDP = std::move(o.UDP);
  o.v_ = nullptr;
  o.cap_ = o.start_ = o.end_ = 0;
  o.own_ = Ownership::Pooled;
}

void Buffer::clamp() {
  if (start_ < 0) start_ = 0;
  if (end_ < 0) end_ = 0;
  if (start_ > end_) start_ = end_;
}

Result<std::span<const std::uint8_t>> Buffer::BytesRange(std::int32_t from, std::int32_t to) const {
  std::int64_t len = Len();
  std::int64_t f = from < 0 ? from + len : from;
  std::int64_t t = to < 0 ? to + len : to;
  if (f < 0 || t < f || t > len) return outOfRange("slice", f, t, len);
  return std::span<const std::uint8_t>(v_ + start_ + f, static_cast<std::size_t>(t - f));
}

Result<std::span<const std::uint8_t>> Buffer::BytesFrom(std::int32_t from) const { return BytesRange(from, Len()); }

Result<std::span<const std::uint8_t>> Buffer::BytesTo(std::int32_t to) const { return BytesRange(0, to); }

Result<std::uint8_t> Buffer::Byte(std::int32_t i) const {
  if (i < 0 || i >= Len()) return outOfRange("index", i, i + 1ll, Len());
  return v_[start_ + i];
}

Error Buffer::SetByte(std::int32_t i, std::uint8_t b) {
  if (i < 0 || i >= Len()) return outOfRange("index", i, i + 1ll, Len());
  v_[start_ + i] = b;
  return {};
}

Result<std::span<std::uint8_t>> Buffer::Extend(std::int32_t n) {
  if (n < 0 || static_cast<std::int64_t>(end_) + n > cap_) return Error::New("extending out of bound");
  std::span<std::uint8_t> room(v_ + end_, static_cast<std::size_t>(n));
  std::memset(room.data(), 0, room.size());
  end_ += n;
  return room;
}

Error Buffer::Commit(std::int32_t n) {
  if (n < 0 || static_cast<std::int64_t>(end_) + n > cap_) return Error::New("committing out of bound");
  end_ += n;
  return {};
}

Error Buffer::Resize(std::int32_t from, std::int32_t to) {
  std::int64_t len = Len();
  std::int64_t f = from < 0 ? from + len : from;
  std::int64_t t = to < 0 ? to + len : to;
  if (t < f) return Error::New("Invalid slice");
  std::int64_t newEnd = start_ + t;
  std::int64_t newStart = start_ + f;
  if (newEnd > cap_) return Error::New("Invalid slice: end ", newEnd, " beyond capacity ", cap_);
  std::int32_t oldEnd = end_;
  end_ = static_cast<std::int32_t>(std::max<std::int64_t>(newEnd, 0));
  start_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(newStart, 0, end_));
  clamp();
  if (end_ > oldEnd) std::memset(v_ + oldEnd, 0, static_cast<std::size_t>(end_ - oldEnd));
  return {};
}

void Buffer::Advance(std::int32_t n) {
  std::int64_t s = static_cast<std::int64_t>(start_) + n;
  start_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(s, 0, end_));
}

WriteResult Buffer::Write(std::span<const std::uint8_t> bytes) {
  std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(Available()));
  if (n > 0) std::memcpy(v_ + end_, bytes.data(), n);
  end_ += static_cast<std::int32_t>(n);
  if (n < bytes.size()) return {static_cast<std::int32_t>(n), Error::BufferFull()};
  return {static_cast<std::int32_t>(n), {}};
}

WriteResult Buffer::WriteString(std::string_view s) {
  return Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Error Buffer::WriteByte(std::uint8_t b) {
  if (Available() < 1) return Error::BufferFull();
  v_[end_++] = b;
  return {};
}

Result<std::int32_t> Buffer::Read(std::span<std::uint8_t> out) {
  if (Len() == 0) return Error::Eof();
  std::size_t n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(Len()));
  if (n > 0) std::memcpy(out.data(), v_ + start_, n);
  start_ += static_cast<std::int32_t>(n);
  if (start_ == end_) Clear();
  return static_cast<std::int32_t>(n);
}

Result<std::uint8_t> Buffer::ReadByte() {
  if (Len() == 0) return Error::Eof();
  std::uint8_t b = v_[start_++];
  return b;
}

Result<std::span<const std::uint8_t>> Buffer::ReadBytes(std::int32_t n) {
  if (n < 0 || Len() < n) return Error::Eof();
  std::span<const std::uint8_t> out(v_ + start_, static_cast<std::size_t>(n));
  start_ += n;
  return out;
}

}  // namespace tessik::buf
