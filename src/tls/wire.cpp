// Bounds-checked TLS wire reader and writer.
#include "tls/wire.h"

#include <cstdlib>

namespace orvane::tls {

// The reads share one pattern: check first, then advance. A failed check leaves v and the position
// unchanged but clears ok_, so each later read fails too and a caller may test only the last one.
bool WireReader::U8(std::uint8_t& v) {
  if (!ok_ || remaining() < 1) return fail();
  v = data_[pos_++];
  return true;
}

bool WireReader::U16(std::uint16_t& v) {
  if (!ok_ || remaining() < 2) return fail();
  v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool WireReader::U24(std::uint32_t& v) {
  if (!ok_ || remaining() < 3) return fail();
  v = std::uint32_t{data_[pos_]} << 16 | std::uint32_t{data_[pos_ + 1]} << 8 | data_[pos_ + 2];
  pos_ += 3;
  return true;
}

bool WireReader::U32(std::uint32_t& v) {
  if (!ok_ || remaining() < 4) return fail();
  // Widening before the shift matters: a byte of 0x80 or more, promoted to int and shifted by 24,
  // would reach the sign bit.
  v = std::uint32_t{data_[pos_]} << 24 | std::uint32_t{data_[pos_ + 1]} << 16 |
      std::uint32_t{data_[pos_ + 2]} << 8 | data_[pos_ + 3];
  pos_ += 4;
  return true;
}

// The result is a view into the input, not a copy, so it is valid only while the underlying bytes
// are.
bool WireReader::Fixed(std::size_t n, ByteSpan& out) {
  if (!ok_ || remaining() < n) return fail();
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

// The && keeps n from being read when its own read failed. Input 03 61 62 fails: the prefix asks
// for 3 bytes and 2 remain.
bool WireReader::Vec8(ByteSpan& out) {
  std::uint8_t n;
  return U8(n) && Fixed(n, out);
}

bool WireReader::Vec16(ByteSpan& out) {
  std::uint16_t n;
  return U16(n) && Fixed(n, out);
}

bool WireReader::Vec24(ByteSpan& out) {
  std::uint32_t n;
  return U24(n) && Fixed(n, out);
}

// After a failed read this gives an empty span; either way the position moves to the end.
ByteSpan WireReader::Rest() {
  ByteSpan r = ok_ ? data_.subspan(pos_) : ByteSpan{};
  pos_ = data_.size();
  return r;
}

void WireWriter::U16(std::uint16_t v) {
  U8(static_cast<std::uint8_t>(v >> 8));
  U8(static_cast<std::uint8_t>(v));
}

// Only the low 24 bits are written; higher bits are dropped without an error.
void WireWriter::U24(std::uint32_t v) {
  U8(static_cast<std::uint8_t>(v >> 16));
  U16(static_cast<std::uint16_t>(v));
}

void WireWriter::U32(std::uint32_t v) {
  U16(static_cast<std::uint16_t>(v >> 16));
  U16(static_cast<std::uint16_t>(v));
}

void WireWriter::Vec8(ByteSpan b) {
  if (b.size() > 0xff) std::abort();  // callers size their vectors; overflow is a programming error
  U8(static_cast<std::uint8_t>(b.size()));
  Raw(b);
}

void WireWriter::Vec16(ByteSpan b) {
  if (b.size() > 0xffff) std::abort();
  U16(static_cast<std::uint16_t>(b.size()));
  Raw(b);
}

void WireWriter::Vec24(ByteSpan b) {
  if (b.size() > 0xffffff) std::abort();
  U24(static_cast<std::uint32_t>(b.size()));
  Raw(b);
}

// The mark is an index, not a pointer, because later writes may reallocate the buffer.
std::size_t WireWriter::Open(int width) {
  std::size_t mark = buf().size();
  buf().resize(mark + width);
  widths_.push_back(width);
  return mark;
}

// Blocks must close in reverse order of opening, since the width comes from the top of the stack.
// With width 2, mark 10 and 15 bytes in the buffer, len is 15 - 10 - 2 = 3 and the prefix becomes
// 00 03.
void WireWriter::Close(std::size_t mark) {
  int width = widths_.back();
  widths_.pop_back();
  std::size_t len = buf().size() - mark - width;
  if (len >> (8 * width)) std::abort();
  for (int i = 0; i < width; ++i) buf()[mark + i] = static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
}

}  // namespace orvane::tls
