// Bounds-checked reading and length-prefixed writing of TLS wire structures (RFC 8446 §3).
// Every read fails softly (returns false and poisons the reader) instead of running past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::tls {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class WireReader {
 public:
  explicit WireReader(ByteSpan data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  // True when every byte was consumed and no read failed.
  bool done() const { return ok_ && empty(); }

  bool U8(std::uint8_t& v);
  bool U16(std::uint16_t& v);
  bool U24(std::uint32_t& v);
  bool U32(std::uint32_t& v);
  bool Fixed(std::size_t n, ByteSpan& out);
  // Opaque vectors with a 1-, 2- or 3-byte length prefix.
  bool Vec8(ByteSpan& out);
  bool Vec16(ByteSpan& out);
  bool Vec24(ByteSpan& out);
  ByteSpan Rest();

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  ByteSpan data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  WireWriter() = default;
  explicit WireWriter(Bytes& out) : ext_(&out) {}

  void U8(std::uint8_t v) { buf().push_back(v); }
  void U16(std::uint16_t v);
  void U24(std::uint32_t v);
  void U32(std::uint32_t v);
  void Raw(ByteSpan b) { buf().insert(buf().end(), b.begin(), b.end()); }
  void Vec8(ByteSpan b);
  void Vec16(ByteSpan b);
  void Vec24(ByteSpan b);

  // Opens a length prefix of `width` bytes to be filled in by Close(); blocks nest.
  std::size_t Open(int width);
  void Close(std::size_t mark);

  Bytes& bytes() { return buf(); }
  Bytes Take() { return std::move(buf()); }

 private:
  Bytes& buf() { return ext_ ? *ext_ : own_; }
  Bytes own_;
  Bytes* ext_ = nullptr;
  std::vector<int> widths_;
};

}  // namespace orvane::tls
