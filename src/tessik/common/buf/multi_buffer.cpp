// MultiBuffer operations.
#include "tessik/common/buf/multi_buffer.h"

#include <algorithm>
#include <cstring>

namespace tessik::buf {

std::int64_t MultiBuffer::Len() const {
  std::int64_t n = 0;
  for (const auto& b : bufs_) n += b.Len();
  return n;
}

bool MultiBuffer::IsEmpty() const {
  for (const auto& b : bufs_) {
    if (!b.IsEmpty()) return false;
  }
  return true;
}

void MultiBuffer::Append(MultiBuffer other) {
  for (auto& b : other.bufs_) bufs_.push_back(std::move(b));
  other.bufs_.clear();
}

std::int32_t MultiBuffer::Copy(std::span<std::uint8_t> out) const {
  std::size_t total = 0;
  for (const auto& b : bufs_) {
    auto src = b.Bytes();
    std::size_t n = std::min(src.size(), out.size() - total);
    if (n > 0) std::memcpy(out.data() + total, src.data(), n);
    total += n;
    if (total >= out.size()) break;
  }
  return static_cast<std::int32_t>(total);
}

std::string MultiBuffer::String() const {
  std::string s;
  s.reserve(static_cast<std::size_t>(Len()));
  for (const auto& b : bufs_) {
    auto v = b.Bytes();
    s.append(reinterpret_cast<const char*>(v.data()), v.size());
  }
  return s;
}

MultiBuffer MergeBytes(MultiBuffer mb, std::span<const std::uint8_t> bytes) {
  if (!mb.NoBuffers() && !mb.Back().IsFull() && mb.Back().HasStorage()) {
    auto r = mb.Back().Write(bytes);
    bytes = bytes.subspan(static_cast<std::size_t>(r.n));
  }
  while (!bytes.empty()) {
    Buffer b = Buffer::New();
    auto r = b.Write(bytes);
    bytes = bytes.subspan(static_cast<std::size_t>(r.n));
    mb.PushBack(std::move(b));
  }
  return mb;
}

std::pair<MultiBuffer, std::int32_t> SplitBytes(MultiBuffer mb, std::span<std::uint8_t> out) {
  std::size_t total = 0;
  auto& bufs = mb.Buffers();
  std::size_t i = 0;
  for (; i < bufs.size(); ++i) {
    auto r = bufs[i].Read(out.subspan(total));
    if (r) total += static_cast<std::size_t>(*r);
    if (!bufs[i].IsEmpty()) break;
  }
  // Leading buffers that emptied are released together with mb.
  MultiBuffer rest;
  for (; i < bufs.size(); ++i) rest.PushBack(std::move(bufs[i]));
  return {std::move(rest), static_cast<std::int32_t>(total)};
}

std::pair<MultiBuffer, std::int32_t> SplitFirstBytes(MultiBuffer mb, std::span<std::uint8_t> out) {
  auto [rest, first] = SplitFirst(std::move(mb));
  std::int32_t n = 0;
  if (first.HasStorage()) {
    auto r = first.Read(out);
    if (r) n = *r;
  }
  return {std::move(rest), n};
}

std::pair<MultiBuffer, Buffer> SplitFirst(MultiBuffer mb) {
  if (mb.NoBuffers()) return {std::move(mb), Buffer()};
  auto& bufs = mb.Buffers();
  Buffer first = std::move(bufs.front());
  bufs.erase(bufs.begin());
  return {std::move(mb), std::move(first)};
}

std::pair<MultiBuffer, MultiBuffer> SplitSize(MultiBuffer mb, std::int32_t size) {
  auto& bufs = mb.Buffers();
  if (bufs.empty()) return {std::move(mb), MultiBuffer()};
  if (bufs[0].Len() > size) {
    // The front gets no more than one pooled buffer holds, and the first buffer gives up only
    // what was copied, so a size beyond kSize cannot lose bytes.
    Buffer b = Buffer::New();
    auto r = b.Write(bufs[0].Bytes().first(static_cast<std::size_t>(std::max(size, 0))));
    bufs[0].Advance(r.n);
    return {std::move(mb), MultiBuffer(std::move(b))};
  }
  std::int64_t total = 0;
  std::size_t i = 0;
  for (; i < bufs.size(); ++i) {
    if (total + bufs[i].Len() > size) break;
    total += bufs[i].Len();
  }
  MultiBuffer front, rest;
  for (std::size_t j = 0; j < bufs.size(); ++j) {
    (j < i ? front : rest).PushBack(std::move(bufs[j]));
  }
  return {std::move(rest), std::move(front)};
}

MultiBuffer Compact(MultiBuffer mb) {
  auto& bufs = mb.Buffers();
  if (bufs.empty()) return mb;
  MultiBuffer out;
  Buffer cur = std::move(bufs[0]);
  for (std::size_t i = 1; i < bufs.size(); ++i) {
    Buffer& next = bufs[i];
    if (next.Len() <= cur.Available()) {
      (void)cur.Write(next.Bytes());
      next.Release();
    } else {
      out.PushBack(std::move(cur));
      cur = std::move(next);
    }
  }
  out.PushBack(std::move(cur));
  return out;
}

}  // namespace tessik::buf
