// ML-DSA-65 following FIPS 204 algorithm by algorithm (numbers in comments are its algorithms).
// Coefficients are stored reduced in [0, q); signed quantities are mapped in and out at the edges.
#include "crypto/mldsa65.h"

#include <cstring>

#include "crypto/keccak.h"
#include "crypto/ossl_util.h"
#include "crypto/random.h"

namespace orvane::crypto {

namespace {
// Implements ML-DSA-65 key generation, signing and verification over polynomials of 256
// coefficients mod q. Seeds are expanded through SHAKE into a matrix already in NTT form, secrets
// and masks are sampled as small coefficients, and products are taken pointwise between ntt and
// invNtt. Rounding, hints and bit packing work on plain coefficients, so each invNtt has to come
// before them. Signer and verifier meet in messageRepresentative and challengeHash: a signature
// holds when the verifier rebuilds the same high bits and so the same challenge hash. No mutable
// state is shared between calls.
constexpr int kN = 256;
constexpr std::int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kK = 6, kL = 5;
constexpr std::int32_t kEta = 4;
// Largest coefficient that c times a secret polynomial can reach: 49 entries of +-1 times at most
// 4 gives 196. The rejection bounds in signing and verifying subtract it.
constexpr std::int32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;

constexpr std::size_t kT1Bytes = 320;   // 256 * 10 bits
constexpr std::size_t kZBytes = 640;    // 256 * 20 bits
constexpr std::size_t kEtaBytes = 128;  // 256 * 4 bits
constexpr std::size_t kT0Bytes = 416;   // 256 * 13 bits
constexpr std::size_t kW1Bytes = 128;   // 256 * 4 bits

using Poly = std::array<std::int32_t, kN>;
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using MatA = std::array<VecL, kK>;

// C++ % keeps the sign of the dividend, so a negative remainder is lifted by q to land in [0, q).
inline std::int32_t reduce64(std::int64_t x) {
  std::int64_t r = x % kQ;
  return static_cast<std::int32_t>(r < 0 ? r + kQ : r);
}
// Operands are in [0, q); the sums need one conditional correction, done without a branch.
inline std::int32_t addq(std::int32_t a, std::int32_t b) {
  // d lies in [-q, q - 2], which fits 32 bits. When it is negative, d >> 31 is all ones and the
  // mask adds q back; otherwise the mask is zero. For a = q - 1 and b = 1, d is 0 and stays 0.
  const std::int32_t d = a + b - kQ;
  return d + (kQ & (d >> 31));
}
inline std::int32_t subq(std::int32_t a, std::int32_t b) {
  const std::int32_t d = a - b;
  return d + (kQ & (d >> 31));
}
// Operands must be non-negative, since they are cast to unsigned. Both are below 2^23, so the
// product stays under 2^46.
inline std::int32_t mulq(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b) % kQ);
}
// Maps a small signed value into [0, q), so -1 becomes q - 1. One addition is enough only while x
// is at least -q.
inline std::int32_t fromSigned(std::int32_t x) {
  return x < 0 ? x + kQ : x;
}
// |x mod+- q|, the infinity norm of one coefficient.
inline std::int32_t absCentered(std::int32_t x) {
  // The upper half of [0, q) stands for negative values: q - 1 gives 1, while (q - 1) / 2 stays as
  // it is.
  return x > (kQ - 1) / 2 ? kQ - x : x;
}

// Square-and-multiply, usable at compile time. b stays below q after the first squaring, so the
// 64-bit products cannot overflow.
constexpr std::int32_t powq(std::int64_t b, std::uint32_t e) {
  std::int64_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return static_cast<std::int32_t>(r);
}
constexpr std::uint32_t bitRev8(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}
// zeta = 1753, the primitive 512th root of unity mod q.
constexpr auto kZetas = [] {
  std::array<std::int32_t, 256> z{};
  // Powers are stored in bit-reversed exponent order (index 1 holds exponent 128), so the
  // transforms can walk the table one step at a time.
  for (std::uint32_t i = 0; i < 256; ++i) z[i] = powq(1753, bitRev8(i));
  return z;
}();

// Algorithm 41.
void ntt(Poly& w) {
  // Pre-incremented below, so entry 0 is skipped. The eight layers use 1 + 2 + 4 + ... + 128 = 255
  // factors, ending at index 255.
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        // t must be computed before either write, and w[j + len] is written first because both
        // results need the old w[j].
        const std::int32_t t = mulq(z, w[j + len]);
        w[j + len] = subq(w[j], t);
        w[j] = addq(w[j], t);
      }
    }
  }
}

// Algorithm 42.
void invNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Walks the table backwards from 255 to 1 with negated factors, undoing the layers of ntt in
      // reverse order.
      const std::int32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = w[j];
        w[j] = addq(t, w[j + len]);
        w[j + len] = mulq(z, subq(t, w[j + len]));
      }
    }
  }
  // Each of the eight layers doubles the values, leaving a factor of 256 to remove. Check: 256 *
  // 8347681 = 255 * q + 1.
  for (auto& c : w) c = mulq(c, 8347681);  // 256^-1 mod q
}

// Pointwise product added to acc, which is a ring multiplication only when both inputs are in NTT
// form. acc must start reduced or zeroed; the sum stays far below 2^63.
void mulAdd(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = reduce64(acc[i] + std::int64_t{a[i]} * b[i]);
}

// Algorithm 30 with the byte pair (s, r) appended: A-hat[r][s] (algorithm 32).
void expandA(MatA& a, ByteSpan rho) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      Shake xof = Shake::Shake128();
      xof.Absorb(rho);
      // Column goes before row. Swapping them would build the transposed matrix, and keys and
      // signatures would no longer agree with other implementations.
      const std::uint8_t idx[2] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r)};
      xof.Absorb(idx);
      Poly& p = a[r][s];
      int n = 0;
      // One SHAKE128 block of 168 bytes, which splits into 56 three-byte candidates with nothing
      // left over.
      std::uint8_t buf[168];
      while (n < kN) {
        xof.Squeeze(buf);
        for (int i = 0; i + 3 <= 168 && n < kN; i += 3) {
          const std::int32_t v = buf[i] | (buf[i + 1] << 8) | ((buf[i + 2] & 0x7f) << 16);
          // Candidates have 23 bits, so they reach 8388607. Those from q upwards are dropped
          // rather than reduced, which keeps the distribution uniform. The result counts as NTT
          // form already, so callers never transform it.
          if (v < kQ) p[n++] = v;
        }
      }
    }
  }
}

// Algorithm 31 for eta = 4.
void rejBounded(Poly& p, ByteSpan rho, std::uint16_t nonce) {
  Shake xof = Shake::Shake256();
  xof.Absorb(rho);
  const std::uint8_t n2[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
  xof.Absorb(n2);
  int n = 0;
  std::uint8_t buf[136];
  while (n < kN) {
    xof.Squeeze(buf);
    for (int i = 0; i < 136 && n < kN; ++i) {
      const int z0 = buf[i] & 15, z1 = buf[i] >> 4;
      // Nibbles 0 to 8 map to 4 down to -4, and 9 to 15 are discarded to avoid bias. Nibble 0
      // gives 4, nibble 8 gives -4, stored as q - 4.
      if (z0 < 9) p[n++] = fromSigned(4 - z0);
      // The low nibble may have filled the last slot, so n is checked again before writing.
      if (z1 < 9 && n < kN) p[n++] = fromSigned(4 - z1);
    }
  }
}

// Algorithm 29.
void sampleInBall(Poly& c, ByteSpan cTilde) {
  Shake xof = Shake::Shake256();
  xof.Absorb(cTilde);
  std::uint8_t s[8];
  // These first 8 bytes supply the sign bits, 49 of 64 being used. They must be squeezed before
  // the positions, which continue the same stream.
  xof.Squeeze(s);
  c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint8_t j;
    // Redraws until j <= i, so the position is uniform over 0..i.
    do xof.Squeeze(std::span(&j, 1));
    while (j > i);
    // The old value at j moves to the still empty slot i before j gets its new sign, so each round
    // adds exactly one nonzero entry, 49 in total. With j == i the move changes nothing.
    c[i] = c[j];
    // Runs from 0 to 48 as i goes from 207 to 255, picking one sign bit per round.
    const int k = i + kTau - kN;
    c[j] = ((s[k / 8] >> (k % 8)) & 1) ? kQ - 1 : 1;
  }
}

// Little-endian bit packing of 256 values of `bits` bits each (algorithms 16-19).
void packBits(const std::uint32_t* v, int bits, std::uint8_t* out) {
  // Each value must be below 2^bits, or its excess bits would spill into the next one. At most 7
  // bits are pending between values, and 256 * bits is a multiple of 8, so nothing is left to
  // flush.
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= std::uint64_t{v[i]} << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}
// Inverse of packBits; reads exactly 32 * bits bytes, so the caller must have checked that the
// buffer is long enough.
void unpackBits(const std::uint8_t* in, int bits, std::uint32_t* v) {
  std::uint64_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= std::uint64_t{*in++} << have;
      have += 8;
    }
    v[i] = static_cast<std::uint32_t>(acc & ((1u << bits) - 1));
    acc >>= bits;
    have -= bits;
  }
}

// BitPack(w, a, b) stores b - w; values come in mod q.
void packSigned(const Poly& p, std::int32_t b, int bits, std::uint8_t* out) {
  std::uint32_t v[kN];
  for (int i = 0; i < kN; ++i)
    v[i] = static_cast<std::uint32_t>(b - (p[i] > (kQ - 1) / 2 ? p[i] - kQ : p[i]));
  packBits(v, bits, out);
}
// Inverse of packSigned. With b = 2^19 and 20 bits, 0 decodes to 524288 and the largest field to
// -524287.
void unpackSigned(const std::uint8_t* in, std::int32_t b, int bits, Poly& p) {
  std::uint32_t v[kN];
  unpackBits(in, bits, v);
  for (int i = 0; i < kN; ++i) p[i] = fromSigned(b - static_cast<std::int32_t>(v[i]));
}

// Algorithm 36.
inline void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  r0 = r % (2 * kGamma2);
  if (r0 > kGamma2) r0 -= 2 * kGamma2;
  // The top of the range would give r1 = 16, so it wraps to 0 and r0 drops by one to compensate.
  // For r = q - 1, r0 starts at 0 and the result is r1 = 0, r0 = -1. This keeps r1 in 0..15.
  if (r - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / (2 * kGamma2);
  }
}
inline std::int32_t highBits(std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}
// Algorithm 40 (m = (q - 1) / (2 gamma2) = 16).
inline std::int32_t useHint(bool h, std::int32_t r) {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  if (!h) return r1;
  // The sign of r0 tells which neighbouring bucket was meant. The mask wraps around: 15 + 1
  // becomes 0 and 0 - 1 becomes 15.
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// High bits are in 0..15, so each takes 4 bits and the six polynomials fill 768 bytes.
void w1Encode(const VecK& w1, std::uint8_t* out) {
  for (int i = 0; i < kK; ++i) {
    std::uint32_t v[kN];
    for (int j = 0; j < kN; ++j) v[j] = static_cast<std::uint32_t>(w1[i][j]);
    packBits(v, 4, out + i * kW1Bytes);
  }
}

// Algorithm 21; false for any non-canonical hint encoding.
bool hintUnpack(const std::uint8_t* y, std::array<std::array<bool, kN>, kK>& h) {
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    h[i].fill(false);
    // The last six bytes hold running totals, so they may not decrease or exceed 55. Checking
    // before the loop also keeps the reads of y within the position area.
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    while (index < end) {
      // Positions within one polynomial must strictly increase, which rules out duplicates and
      // reorderings that would encode the same hint differently.
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
      ++index;
    }
  }
  // Unused position slots must be zero, again so that a hint has just one encoding.
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

// mu = H(tr || M', 64) with M' = 0 || |ctx| || ctx || M (algorithms 2 and 3).
std::array<std::uint8_t, 64> messageRepresentative(ByteSpan tr, ByteSpan ctx, ByteSpan msg) {
  Shake h = Shake::Shake256();
  h.Absorb(tr);
  // The length byte separates context from message, so context "ab" with message "c" hashes
  // differently from "a" with "bc". Callers limit ctx to 255 bytes, since a longer size would be
  // truncated here.
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(ctx.size())};
  h.Absorb(prefix);
  h.Absorb(ctx);
  h.Absorb(msg);
  std::array<std::uint8_t, 64> mu;
  h.Squeeze(mu);
  return mu;
}

void challengeHash(const std::array<std::uint8_t, 64>& mu, const VecK& w1, std::uint8_t out[kCTildeBytes]) {
  std::uint8_t enc[kK * kW1Bytes];
  w1Encode(w1, enc);
  Shake h = Shake::Shake256();
  h.Absorb(mu);
  h.Absorb(enc);
  h.Squeeze(std::span(out, kCTildeBytes));
}
}  // namespace

// Algorithms 3 and 8.
bool MlDsa65Verify(ByteSpan pk, ByteSpan msg, ByteSpan sig, ByteSpan ctx) {
  // Sizes are checked before any slicing. The signature is 48 bytes of challenge, 5 * 640 of z and
  // 61 of hint, 3309 in all.
  if (pk.size() != kMlDsa65PublicKeySize || sig.size() != kMlDsa65SignatureSize || ctx.size() > 255)
    return false;
  const ByteSpan cTilde = sig.first(kCTildeBytes);
  VecL z;
  for (int i = 0; i < kL; ++i) {
    unpackSigned(sig.data() + kCTildeBytes + i * kZBytes, kGamma1, 20, z[i]);
    // z must stay below 524288 - 196 = 524092 in absolute value, the same limit the signer
    // enforces.
    for (auto c : z[i])
      if (absCentered(c) >= kGamma1 - kBeta) return false;
  }
  std::array<std::array<bool, kN>, kK> h;
  if (!hintUnpack(sig.data() + kCTildeBytes + kL * kZBytes, h)) return false;

  MatA a;
  expandA(a, pk.first(32));
  std::array<std::uint8_t, 64> tr;
  {
    Shake th = Shake::Shake256();
    th.Absorb(pk);
    th.Squeeze(tr);
  }
  const auto mu = messageRepresentative(tr, ctx, msg);
  Poly c;
  sampleInBall(c, cTilde);
  ntt(c);
  for (auto& p : z) ntt(p);

  VecK w1;
  for (int i = 0; i < kK; ++i) {
    std::uint32_t t1[kN];
    unpackBits(pk.data() + 32 + i * kT1Bytes, 10, t1);
    Poly t;
    // t1 holds the top 10 bits of t, scaled back by 2^13. The largest value, 1023 * 8192 =
    // 8380416, is q - 1, so the result is already reduced.
    for (int j = 0; j < kN; ++j) t[j] = static_cast<std::int32_t>(t1[j] << kD);
    ntt(t);
    Poly w{};
    for (int j = 0; j < kL; ++j) mulAdd(w, a[i][j], z[j]);
    // Forms A z - c t1 2^13 in NTT form. It differs from the signer's w by small terms, which the
    // hints absorb.
    for (int j = 0; j < kN; ++j) w[j] = subq(w[j], mulq(c[j], t[j]));
    invNtt(w);
    for (int j = 0; j < kN; ++j) w1[i][j] = useHint(h[i][j], w[j]);
  }
  std::uint8_t check[kCTildeBytes];
  challengeHash(mu, w1, check);
  return ConstantTimeEqual(check, cTilde);
}

// Algorithm 6.
std::optional<MlDsaKeyPair> MlDsa65KeyFromSeed(ByteSpan xi) {
  if (xi.size() != 32) return std::nullopt;
  std::uint8_t seeds[128];
  {
    Shake hs = Shake::Shake256();
    hs.Absorb(xi);
    // Binds the seed expansion to the parameter set through the matrix dimensions.
    const std::uint8_t kl[2] = {kK, kL};
    hs.Absorb(kl);
    hs.Squeeze(seeds);
  }
  const ByteSpan rho(seeds, 32), rhoPrime(seeds + 32, 64), key(seeds + 96, 32);
  MatA a;
  expandA(a, rho);
  VecL s1;
  VecK s2;
  for (int r = 0; r < kL; ++r) rejBounded(s1[r], rhoPrime, static_cast<std::uint16_t>(r));
  // Nonces continue at 5, so s1 (0 to 4) and s2 (5 to 10) never draw from the same stream.
  for (int r = 0; r < kK; ++r) rejBounded(s2[r], rhoPrime, static_cast<std::uint16_t>(r + kL));
  // Transforms a copy, because s1 itself is packed into the secret key as plain coefficients.
  VecL s1Hat = s1;
  for (auto& p : s1Hat) ntt(p);

  MlDsaKeyPair kp;
  kp.publicKey.resize(kMlDsa65PublicKeySize);
  kp.secretKey.resize(kMlDsa65SecretKeySize);
  std::memcpy(kp.publicKey.data(), rho.data(), 32);
  VecK t0;
  for (int i = 0; i < kK; ++i) {
    Poly t{};
    for (int j = 0; j < kL; ++j) mulAdd(t, a[i][j], s1Hat[j]);
    invNtt(t);
    std::uint32_t t1[kN];
    for (int j = 0; j < kN; ++j) {
      // Algorithm 35: Power2Round.
      const std::int32_t r = addq(t[j], s2[i][j]);
      // Splits r into t1 * 8192 + r0 with r0 in (-4096, 4096]. For r = 5000, r0 becomes -3192 and
      // t1 becomes 1. t1 is at most 1023, which fits its 10 bits.
      std::int32_t r0 = r % (1 << kD);
      if (r0 > (1 << (kD - 1))) r0 -= 1 << kD;
      t1[j] = static_cast<std::uint32_t>((r - r0) >> kD);
      t0[i][j] = fromSigned(r0);
    }
    packBits(t1, 10, kp.publicKey.data() + 32 + i * kT1Bytes);
  }
  // Algorithm 24: sk = rho || K || tr || s1 || s2 || t0.
  std::uint8_t* p = kp.secretKey.data();
  std::memcpy(p, rho.data(), 32);
  std::memcpy(p + 32, key.data(), 32);
  {
    Shake th = Shake::Shake256();
    // Hashes the finished public key, so this must come after the loop that packs t1. Verification
    // recomputes the same hash.
    th.Absorb(kp.publicKey);
    th.Squeeze(std::span(p + 64, 64));
  }
  p += 128;
  // The comma expression packs at the current p, then yields the size to advance by. The three
  // loops fill the remaining 3904 bytes of the key.
  for (const auto& s : s1) p += (packSigned(s, kEta, 4, p), kEtaBytes);
  for (const auto& s : s2) p += (packSigned(s, kEta, 4, p), kEtaBytes);
  for (const auto& t : t0) p += (packSigned(t, 1 << (kD - 1), kD, p), kT0Bytes);
  // rho, rhoPrime and key are views into seeds, so it can be wiped only after their last use.
  SecureZero(seeds);
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(s1.data()), sizeof s1));
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(s2.data()), sizeof s2));
  return kp;
}

MlDsaKeyPair MlDsa65GenerateKey() {
  std::array<std::uint8_t, 32> xi;
  if (!RandomBytes(xi)) detail::Fatal("RAND_bytes");
  // xi is 32 bytes, so the result always holds a value and can be dereferenced below.
  auto kp = MlDsa65KeyFromSeed(xi);
  SecureZero(xi);
  return std::move(*kp);
}

// Algorithms 2 and 7.
std::optional<Bytes> MlDsa65SignWithRnd(ByteSpan sk, ByteSpan msg, ByteSpan ctx, ByteSpan rnd) {
  if (sk.size() != kMlDsa65SecretKeySize || ctx.size() > 255 || rnd.size() != 32) return std::nullopt;
  const ByteSpan rho = sk.first(32), key = sk.subspan(32, 32), tr = sk.subspan(64, 64);
  const std::uint8_t* p = sk.data() + 128;
  VecL s1;
  VecK s2, t0;
  for (auto& s : s1) p += (unpackSigned(p, kEta, 4, s), kEtaBytes);
  for (auto& s : s2) p += (unpackSigned(p, kEta, 4, s), kEtaBytes);
  for (auto& t : t0) p += (unpackSigned(p, 1 << (kD - 1), kD, t), kT0Bytes);
  // The secrets stay in NTT form from here on, so each attempt needs just pointwise products with
  // c.
  for (auto& s : s1) ntt(s);
  for (auto& s : s2) ntt(s);
  for (auto& t : t0) ntt(t);
  MatA a;
  expandA(a, rho);
  const auto mu = messageRepresentative(tr, ctx, msg);
  std::uint8_t rhoPrime[64];
  {
    Shake h = Shake::Shake256();
    // The mask seed depends on the secret K, rnd and the message. With a fixed rnd the same
    // message gives the same signature.
    h.Absorb(key);
    h.Absorb(rnd);
    h.Absorb(mu);
    h.Squeeze(rhoPrime);
  }

  // Each attempt moves on by five nonces (0 to 4, then 5 to 9), so a rejected mask is not reused.
  for (std::uint32_t kappa = 0;; kappa += kL) {
    // Algorithm 34: ExpandMask.
    VecL y, yHat;
    for (int r = 0; r < kL; ++r) {
      Shake h = Shake::Shake256();
      h.Absorb(rhoPrime);
      const std::uint32_t nonce = kappa + r;
      const std::uint8_t n2[2] = {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8)};
      h.Absorb(n2);
      std::uint8_t buf[kZBytes];
      h.Squeeze(buf);
      unpackSigned(buf, kGamma1, 20, y[r]);
      // The plain y is still needed for z = y + c s1, and the transformed copy for the product
      // with A.
      yHat[r] = y[r];
      ntt(yHat[r]);
    }
    VecK w, w1;
    for (int i = 0; i < kK; ++i) {
      w[i].fill(0);
      for (int j = 0; j < kL; ++j) mulAdd(w[i], a[i][j], yHat[j]);
      invNtt(w[i]);
      for (int j = 0; j < kN; ++j) w1[i][j] = highBits(w[i][j]);
    }
    std::uint8_t cTilde[kCTildeBytes];
    challengeHash(mu, w1, cTilde);
    Poly c;
    sampleInBall(c, cTilde);
    ntt(c);

    bool reject = false;
    VecL z;
    for (int i = 0; i < kL && !reject; ++i) {
      Poly cs1{};
      for (int j = 0; j < kN; ++j) cs1[j] = mulq(c[j], s1[i][j]);
      invNtt(cs1);
      for (int j = 0; j < kN; ++j) {
        z[i][j] = addq(y[i][j], cs1[j]);
        // A z this large could reveal something about s1, so the attempt is dropped and a new mask
        // is drawn.
        if (absCentered(z[i][j]) >= kGamma1 - kBeta) reject = true;
      }
    }
    if (reject) continue;
    std::array<std::array<bool, kN>, kK> hint;
    int ones = 0;
    for (int i = 0; i < kK && !reject; ++i) {
      Poly cs2{}, ct0{};
      for (int j = 0; j < kN; ++j) {
        cs2[j] = mulq(c[j], s2[i][j]);
        ct0[j] = mulq(c[j], t0[i][j]);
      }
      invNtt(cs2);
      invNtt(ct0);
      for (int j = 0; j < kN; ++j) {
        const std::int32_t r = subq(w[i][j], cs2[j]);
        std::int32_t r1, r0;
        decompose(r, r1, r0);
        // c s2 changes a coefficient by at most 196, so keeping r0 under gamma2 - 196 ensures that
        // r has the same high bits as w, which were hashed into the challenge.
        if (std::abs(r0) >= kGamma2 - kBeta || absCentered(ct0[j]) >= kGamma2) {
          reject = true;
          break;
        }
        // MakeHint(-ct0, r + ct0): does adding ct0 change the high bits of r + ct0 - ct0?
        const std::int32_t rPlus = addq(r, ct0[j]);
        hint[i][j] = highBits(rPlus) != highBits(r);
        ones += hint[i][j];
      }
    }
    // The signature has room for 55 hint positions; more would overrun into the running totals.
    if (reject || ones > kOmega) continue;

    // Zero filling matters: hintUnpack rejects nonzero bytes in unused position slots.
    Bytes sig(kMlDsa65SignatureSize, 0);
    std::memcpy(sig.data(), cTilde, kCTildeBytes);
    for (int i = 0; i < kL; ++i) packSigned(z[i], kGamma1, 20, sig.data() + kCTildeBytes + i * kZBytes);
    // Algorithm 20: HintBitPack.
    std::uint8_t* hp = sig.data() + kCTildeBytes + kL * kZBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j)
        if (hint[i][j]) hp[index++] = static_cast<std::uint8_t>(j);
      // Stores the running total, not the count per polynomial: 3 hints then 2 are written as 3
      // and 5.
      hp[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    SecureZero(rhoPrime);
    return sig;
  }
}

// Fresh randomness per call makes repeated signatures of one message differ, while each still
// verifies. Bad key or context sizes come back as nullopt from MlDsa65SignWithRnd.
std::optional<Bytes> MlDsa65Sign(ByteSpan sk, ByteSpan msg, ByteSpan ctx) {
  std::array<std::uint8_t, 32> rnd;
  if (!RandomBytes(rnd)) detail::Fatal("RAND_bytes");
  return MlDsa65SignWithRnd(sk, msg, ctx, rnd);
}

}  // namespace orvane::crypto
