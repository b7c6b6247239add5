// Keccak-f[1600] and the byte-oriented sponge around it (little-endian lanes, x86-64 and ARM alike).
#include "crypto/keccak.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::crypto {

namespace detail {
namespace {
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rho rotation and pi destination, walked along the pi cycle starting from lane 1.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

inline std::uint64_t rotl(std::uint64_t x, int n) {
  return (x << n) | (x >> (64 - n));
}
}  // namespace

void KeccakF1600(std::uint64_t a[25]) {
  // Unrolled inner loops turn every table index into a constant, so the lanes live in registers.
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    std::uint64_t t = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const std::uint64_t next = a[j];
      a[j] = rotl(t, kRho[i]);
      t = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      const std::uint64_t r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
      a[y] = r0 ^ (~r1 & r2);
      a[y + 1] = r1 ^ (~r2 & r3);
      a[y + 2] = r2 ^ (~r3 & r4);
      a[y + 3] = r3 ^ (~r4 & r0);
      a[y + 4] = r4 ^ (~r0 & r1);
    }
    a[0] ^= kRoundConstants[round];
  }
}
}  // namespace detail

namespace {
inline void xorByte(std::uint64_t* s, std::size_t i, std::uint8_t b) {
  s[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
}
inline std::uint8_t getByte(const std::uint64_t* s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i / 8] >> (8 * (i % 8)));
}
}  // namespace

Shake::~Shake() {
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(state_), sizeof state_));
}

void Shake::Absorb(ByteSpan data) {
  if (squeezing_) {
    std::fputs("orvane_crypto: Shake::Absorb after Squeeze\n", stderr);
    std::abort();
  }
  std::size_t i = 0;
  // Whole lanes at a time when aligned to a lane boundary; bytes otherwise.
  while (i < data.size()) {
    if (pos_ % 8 == 0 && data.size() - i >= 8 && pos_ + 8 <= rate_) {
      std::uint64_t lane = 0;
      for (int b = 7; b >= 0; --b) lane = (lane << 8) | data[i + b];
      state_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      xorByte(state_, pos_++, data[i++]);
    }
    if (pos_ == rate_) {
      detail::KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void Shake::pad() {
  xorByte(state_, pos_, domain_);
  xorByte(state_, rate_ - 1, 0x80);
  detail::KeccakF1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Shake::Squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) pad();
  for (auto& b : out) {
    if (pos_ == rate_) {
      detail::KeccakF1600(state_);
      pos_ = 0;
    }
    b = getByte(state_, pos_++);
  }
}

std::array<std::uint8_t, 32> Sha3_256(ByteSpan data) {
  Shake s = Shake::Sha3(136);
  s.Absorb(data);
  std::array<std::uint8_t, 32> out;
  s.Squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> Sha3_512(ByteSpan data) {
  Shake s = Shake::Sha3(72);
  s.Absorb(data);
  std::array<std::uint8_t, 64> out;
  s.Squeeze(out);
  return out;
}

Bytes Shake128(ByteSpan data, std::size_t outLen) {
  Shake s = Shake::Shake128();
  s.Absorb(data);
  Bytes out(outLen);
  s.Squeeze(out);
  return out;
}

Bytes Shake256(ByteSpan data, std::size_t outLen) {
  Shake s = Shake::Shake256();
  s.Absorb(data);
  Bytes out(outLen);
  s.Squeeze(out);
  return out;
}

}  // namespace orvane::crypto
