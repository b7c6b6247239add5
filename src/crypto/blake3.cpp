// Portable BLAKE3: compression function, chunk chaining and the lazily merged chaining-value stack.
#include "crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace orvane::crypto {

namespace {
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16;
constexpr std::size_t kChunkLen = 1024;

inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// Message word order for each of the 7 rounds (the permutation applied repeatedly).
constexpr std::uint8_t kSchedule[7][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                           {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
                                           {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
                                           {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
                                           {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
                                           {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
                                           {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13}};

// The round number is a template argument so every message index is a constant and the
// message words can stay in registers.
template <int R>
inline void round(std::uint32_t* s, const std::uint32_t* m) {
  constexpr const std::uint8_t* r = kSchedule[R];
  g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
  g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
  g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
  g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
  g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
  g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
  g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
  g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
}

// Full 16-word output; the chaining value is its first 8 words.
void compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
              std::uint32_t blockLen, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         blockLen,
                         flags};
  round<0>(s, m);
  round<1>(s, m);
  round<2>(s, m);
  round<3>(s, m);
  round<4>(s, m);
  round<5>(s, m);
  round<6>(s, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// What a node would produce: kept unevaluated until we know whether it is the root.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint64_t counter;
  std::uint32_t blockLen;
  std::uint32_t flags;

  void ChainingValue(std::uint32_t out[8]) const {
    std::uint32_t full[16];
    compress(cv, block, counter, blockLen, flags, full);
    std::memcpy(out, full, 32);
  }

  void RootBytes(std::span<std::uint8_t> out) const {
    std::uint64_t blockCounter = 0;
    while (!out.empty()) {
      std::uint32_t words[16];
      compress(cv, block, blockCounter++, blockLen, flags | kRoot, words);
      const std::size_t take = std::min<std::size_t>(64, out.size());
      for (std::size_t i = 0; i < take; ++i)
        out[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
      out = out.subspan(take);
    }
  }
};

Output parentOutput(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                    std::uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      o.block[4 * i + b] = static_cast<std::uint8_t>(left[i] >> (8 * b));
      o.block[32 + 4 * i + b] = static_cast<std::uint8_t>(right[i] >> (8 * b));
    }
  }
  o.counter = 0;
  o.blockLen = 64;
  o.flags = flags | kParent;
  return o;
}
}  // namespace

Blake3::ChunkState Blake3::newChunk(const std::uint32_t key[8], std::uint64_t counter, std::uint32_t flags) {
  ChunkState c{};
  std::memcpy(c.cv, key, 32);
  c.chunkCounter = counter;
  c.flags = flags;
  return c;
}

Blake3::Blake3(const std::uint32_t key[8], std::uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, 32);
  chunk_ = newChunk(key_, 0, flags_);
}

Blake3::Blake3() : Blake3(kIv, 0) {}

std::optional<Blake3> Blake3::Keyed(ByteSpan key) {
  if (key.size() != 32) return std::nullopt;
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return Blake3(words, kKeyedHash);
}

void Blake3::addChunkCv(std::uint32_t cv[8], std::uint64_t totalChunks) {
  // Each trailing zero bit of the chunk count is a completed subtree to merge with.
  while ((totalChunks & 1) == 0) {
    std::uint32_t merged[8];
    parentOutput(cvStack_[--cvStackLen_], cv, key_, flags_).ChainingValue(merged);
    std::memcpy(cv, merged, 32);
    totalChunks >>= 1;
  }
  std::memcpy(cvStack_[cvStackLen_++], cv, 32);
}

void Blake3::Update(ByteSpan data) {
  while (!data.empty()) {
    if (chunk_.Len() == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root: finish it now.
      Output o{};
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, chunk_.block, 64);
      o.counter = chunk_.chunkCounter;
      o.blockLen = chunk_.blockLen;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
      std::uint32_t cv[8];
      o.ChainingValue(cv);
      const std::uint64_t total = chunk_.chunkCounter + 1;
      addChunkCv(cv, total);
      chunk_ = newChunk(key_, total, flags_);
    }
    // Within a chunk: compress a full block only once we know more input follows it.
    std::size_t take = std::min(kChunkLen - chunk_.Len(), data.size());
    while (take > 0) {
      if (chunk_.blockLen == 64) {
        std::uint32_t out[16];
        compress(chunk_.cv, chunk_.block, chunk_.chunkCounter, 64,
                 chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0), out);
        std::memcpy(chunk_.cv, out, 32);
        ++chunk_.blocksCompressed;
        chunk_.blockLen = 0;
      }
      const std::size_t n = std::min<std::size_t>(64 - chunk_.blockLen, take);
      std::memcpy(chunk_.block + chunk_.blockLen, data.data(), n);
      chunk_.blockLen = static_cast<std::uint8_t>(chunk_.blockLen + n);
      data = data.subspan(n);
      take -= n;
    }
  }
}

void Blake3::Finalize(std::span<std::uint8_t> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv, 32);
  std::memcpy(o.block, chunk_.block, 64);
  std::memset(o.block + chunk_.blockLen, 0, 64 - chunk_.blockLen);
  o.counter = chunk_.chunkCounter;
  o.blockLen = chunk_.blockLen;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0);
  for (int i = cvStackLen_ - 1; i >= 0; --i) {
    std::uint32_t right[8];
    o.ChainingValue(right);
    o = parentOutput(cvStack_[i], right, key_, flags_);
  }
  o.RootBytes(out);
}

Bytes Blake3::Finalize(std::size_t outLen) const {
  Bytes out(outLen);
  Finalize(std::span<std::uint8_t>(out));
  return out;
}

Bytes Blake3Hash(ByteSpan data, std::size_t outLen) {
  Blake3 h;
  h.Update(data);
  return h.Finalize(outLen);
}

std::optional<Bytes> Blake3Keyed(ByteSpan key, ByteSpan data, std::size_t outLen) {
  auto h = Blake3::Keyed(key);
  if (!h) return std::nullopt;
  h->Update(data);
  return h->Finalize(outLen);
}

}  // namespace orvane::crypto
