/*
 * Computes BLAKE2s digests incrementally and builds a keyed MAC, HMAC and a chained key derivation
 * on top of them. Update gathers input into 64-byte blocks and passes each to Compress once more
 * input follows, while Final pads and compresses the last one with its flag set. An object serves
 * one message: Final does not restore the starting state. The Kdf functions call Hmac, which runs
 * two unkeyed hashes.
 */
#include "wg/blake2s.h"

#include <algorithm>
#include <cstring>

#include "crypto/bytes.h"

namespace orvane::wg {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Each row is a permutation of 0..15 that gives the order in which one of the ten rounds uses the
// message words.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must be 1..31, as a shift by 32 would be undefined; the callers here use 16, 12, 8 and 7.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

Blake2s::Blake2s(std::size_t outLen, ByteSpan key) : outLen_(outLen) {
  // A length outside 1..32 falls back to 32, and a longer key is cut to its first 32 bytes.
  if (outLen_ < 1 || outLen_ > 32) outLen_ = 32;
  const std::size_t kk = key.size() > 32 ? 32 : key.size();
  h_ = kIv;
  // Digest and key length enter the initial state, so a 16-byte digest is not a prefix of the
  // 32-byte one. Unkeyed with 32 bytes, the word is 0x6A09E667 ^ 0x01010020 = 0x6B08E647.
  h_[0] ^= 0x01010000u ^ (std::uint32_t(kk) << 8) ^ std::uint32_t(outLen_);
  if (kk) {
    std::memcpy(buf_.data(), key.data(), kk);
    bufLen_ = 64;  // the padded key is the first block
  }
}

void Blake2s::Compress(const std::uint8_t* block, bool last) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  std::uint32_t v[16];
  for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIv[i];
  // The byte count, including this block, must already be in t_ when Compress runs.
  v[12] ^= std::uint32_t(t_);
  v[13] ^= std::uint32_t(t_ >> 32);
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 7);
  };
  // Each round mixes the four columns, then the four diagonals.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::Update(ByteSpan data) {
  std::size_t i = 0;
  while (i < data.size()) {
    // The final block must be compressed with its flag, so a full buffer waits for more input.
    if (bufLen_ == 64) {
      // For 130 bytes in one call, blocks are compressed at counts 64 and 128, and 2 bytes stay
      // buffered for Final.
      t_ += 64;
      Compress(buf_.data(), false);
      bufLen_ = 0;
    }
    const std::size_t n = std::min<std::size_t>(64 - bufLen_, data.size() - i);
    std::memcpy(buf_.data() + bufLen_, data.data() + i, n);
    bufLen_ += n;
    i += n;
  }
}

void Blake2s::Final(std::span<std::uint8_t> out) {
  // Counts only real bytes, not the zero padding added next.
  t_ += bufLen_;
  std::memset(buf_.data() + bufLen_, 0, 64 - bufLen_);
  Compress(buf_.data(), true);
  std::uint8_t full[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) full[4 * i + j] = std::uint8_t(h_[i] >> (8 * j));
  // A shorter out receives a truncated digest; a longer one keeps its remaining bytes untouched.
  std::memcpy(out.data(), full, std::min(out.size(), outLen_));
  crypto::SecureZero(buf_);
}

Bytes Blake2s::Final() {
  Bytes out(outLen_);
  Final(out);
  return out;
}

Key32 Hash(ByteSpan data) {
  Key32 out;
  Blake2s h;
  h.Update(data);
  h.Final(out);
  return out;
}

// Equals the hash of a followed by b, with no boundary mark: "ab","c" and "a","bc" give the same
// digest.
Key32 Hash(ByteSpan a, ByteSpan b) {
  Key32 out;
  Blake2s h;
  h.Update(a);
  h.Update(b);
  h.Final(out);
  return out;
}

// Uses BLAKE2s's built-in keying, not Hmac, so the two are not interchangeable.
Mac16 Mac(ByteSpan key, ByteSpan data) {
  Mac16 out;
  Blake2s h(16, key);
  h.Update(data);
  h.Final(out);
  return out;
}

Key32 Hmac(ByteSpan key, ByteSpan data) {
  std::array<std::uint8_t, 64> k{};
  // A key of exactly 64 bytes is used as it is; shorter ones, and the 32-byte hash of a longer
  // one, are zero-padded.
  if (key.size() > 64) {
    const Key32 d = Hash(key);
    std::memcpy(k.data(), d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, 64> pad;
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  inner.Update(data);
  Key32 innerHash;
  inner.Final(innerHash);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad);
  outer.Update(innerHash);
  Key32 out;
  outer.Final(out);
  // Both arrays reveal the key, pad through a mere XOR with a constant.
  crypto::SecureZero(k);
  crypto::SecureZero(pad);
  return out;
}

Key32 Kdf1(const Key32& key, ByteSpan input) {
  const Key32 t0 = Hmac(key, input);
  const std::uint8_t one = 1;
  return Hmac(t0, {&one, 1});
}

// The first output equals Kdf1 for the same arguments; the second is the HMAC of that output
// followed by byte 2.
std::pair<Key32, Key32> Kdf2(const Key32& key, ByteSpan input) {
  const Key32 t0 = Hmac(key, input);
  const std::uint8_t one = 1;
  const Key32 t1 = Hmac(t0, {&one, 1});
  std::uint8_t m[33];
  std::memcpy(m, t1.data(), 32);
  m[32] = 2;
  return {t1, Hmac(t0, m)};
}

std::tuple<Key32, Key32, Key32> Kdf3(const Key32& key, ByteSpan input) {
  const Key32 t0 = Hmac(key, input);
  const std::uint8_t one = 1;
  const Key32 t1 = Hmac(t0, {&one, 1});
  std::uint8_t m[33];
  std::memcpy(m, t1.data(), 32);
  m[32] = 2;
  const Key32 t2 = Hmac(t0, m);
  // Reuses m, replacing t1 with t2, so the third output depends on the second.
  std::memcpy(m, t2.data(), 32);
  m[32] = 3;
  return {t1, t2, Hmac(t0, m)};
}

}  // namespace orvane::wg
