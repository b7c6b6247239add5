// ML-KEM-768 following FIPS 203 algorithm by algorithm (numbers in comments are its algorithms).
// Coefficients are kept fully reduced in [0, q). Reductions and the divisions in Compress use
// Barrett multiplication and masks rather than the `/` and `%` operators, whose hardware division
// takes data-dependent time when a compiler does not optimise it away.
#include "crypto/mlkem768.h"

#include <cstring>

#include "crypto/keccak.h"
#include "crypto/ossl_util.h"
#include "crypto/random.h"

namespace orvane::crypto {

namespace {
// Builds ML-KEM-768 keys from seeds, encrypts a 32-byte message into a ciphertext and shared
// secret, and recovers that secret with the secret key. Key generation and encryption expand the
// same matrix from rho, sample small noise from a seed and multiply in the NTT domain before
// packing coefficients into bytes. Decapsulation decrypts, encrypts again and compares, so
// pkeEncrypt must be deterministic. No mutable state is shared between calls.
constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr int kDu = 10, kDv = 4;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients * 12 bits
constexpr std::size_t kCtUBytes = 32 * kDu * kK;

using Poly = std::array<std::uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// x in [0, 2q) to [0, q) without a branch: subtract q, then add it back under the sign mask.
inline std::uint16_t condSubQ(std::uint32_t x) {
  // Below q the subtraction wraps and sets bit 31, so q is added back: 100 stays 100, while 5000
  // becomes 1671. An x of 2q or more would stay unreduced.
  const std::uint32_t d = x - kQ;
  return static_cast<std::uint16_t>(d + (kQ & (0u - (d >> 31))));
}
// floor(x / q) for any 32-bit x: the Barrett estimate is low by at most one, fixed up by a mask.
constexpr std::uint64_t kBarrett = (std::uint64_t{1} << 32) / kQ;
inline std::uint32_t divq(std::uint32_t x) {
  // kBarrett is rounded down, so the estimate can only fall short. For x = 3329 it is 0, leaving r
  // = 3329, and the mask step raises t to 1.
  std::uint32_t t = static_cast<std::uint32_t>((x * kBarrett) >> 32);
  const std::uint32_t r = x - t * kQ;
  t += ((kQ - 1) - r) >> 31;  // 1 exactly when r >= q
  return t;
}
inline std::uint16_t reduce(std::uint32_t x) {
  return static_cast<std::uint16_t>(x - divq(x) * kQ);
}
inline std::uint16_t addq(std::uint16_t a, std::uint16_t b) {
  return condSubQ(std::uint32_t{a} + b);
}
inline std::uint16_t subq(std::uint16_t a, std::uint16_t b) {
  // Adding q first keeps the unsigned value from wrapping: a = 0, b = 3328 gives 1.
  return condSubQ(std::uint32_t{a} + kQ - b);
}
inline std::uint16_t mulq(std::uint32_t a, std::uint32_t b) {
  return reduce(a * b);
}

constexpr std::uint32_t powq(std::uint32_t b, std::uint32_t e) {
  std::uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}
// Reverses the low 7 bits: 1 becomes 64, so kZetas[1] is 17^64 mod q = 1729. In this order ntt and
// invNtt step through the table linearly.
constexpr std::uint32_t bitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// zeta = 17, the primitive 256th root of unity mod q.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(powq(17, bitRev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(powq(17, 2 * bitRev7(i) + 1));
  return g;
}();

// Algorithm 9.
void ntt(Poly& f) {
  int i = 1;
  // The layers use 1 + 2 + ... + 64 = 127 zetas, entries 1 to 127. Stopping at len 2 leaves 128
  // coefficient pairs, which is why products need mulAddNtt.
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = mulq(zeta, f[j + len]);
        f[j + len] = subq(f[j], t);
        f[j] = addq(f[j], t);
      }
    }
  }
}

// Algorithm 10.
void invNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = addq(t, f[j + len]);
        // The zeta read backwards is the negative of the inverse needed, so the difference is
        // taken as upper minus lower to cancel the sign. Swapping the operands would negate these
        // coefficients.
        f[j + len] = mulq(zeta, subq(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mulq(c, 3303);  // 128^-1 mod q
}

// Algorithms 11 and 12, accumulated into acc.
void mulAddNtt(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // a1 * b1 is reduced first because a product of three factors near q would overflow 32 bits.
    // This sum stays at or below 2 * 3328^2, about 22 million.
    const std::uint16_t c0 = reduce(a0 * b0 + std::uint32_t{mulq(a1, b1)} * kGammas[i]);
    const std::uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = addq(acc[2 * i], c0);
    acc[2 * i + 1] = addq(acc[2 * i + 1], c1);
  }
}

// Algorithm 7: uniform NTT-domain polynomial from SHAKE128(rho || j || i).
void sampleNtt(Poly& a, ByteSpan rho, std::uint8_t j, std::uint8_t i) {
  Shake xof = Shake::Shake128();
  xof.Absorb(rho);
  const std::uint8_t idx[2] = {j, i};
  xof.Absorb(idx);
  int n = 0;
  std::uint8_t buf[168];
  while (n < kN) {
    xof.Squeeze(buf);
    for (int p = 0; p + 3 <= 168 && n < kN; p += 3) {
      // Three bytes give two 12-bit candidates: hex 01 23 45 gives 0x301 and 0x452. Candidates of
      // q or more are dropped, since reducing them would favour small values.
      const std::uint16_t d1 = buf[p] | ((buf[p + 1] & 0x0f) << 8);
      const std::uint16_t d2 = (buf[p + 1] >> 4) | (buf[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
}

void expandA(std::array<PolyVec, kK>& a, ByteSpan rho) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      sampleNtt(a[i][j], rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
}

// PRF_eta followed by algorithm 8 with eta = 2 (both eta1 and eta2 are 2 for ML-KEM-768).
void sampleCbd(Poly& f, ByteSpan seed, std::uint8_t nonce) {
  Shake prf = Shake::Shake256();
  prf.Absorb(seed);
  prf.Absorb(ByteSpan(&nonce, 1));
  std::uint8_t buf[128];
  prf.Squeeze(buf);
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint8_t b = buf[i];
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t bits = static_cast<std::uint8_t>(b >> (4 * half));
      const std::uint32_t x = (bits & 1) + ((bits >> 1) & 1);
      const std::uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      // x - y lies in [-2, 2], and adding q keeps it unsigned: bits 1100 have x = 0 and y = 2,
      // giving 3327.
      f[2 * i + half] = reduce(x + kQ - y);
    }
  }
  SecureZero(buf);
}

// ByteEncode_d / ByteDecode_d for the widths used here, little-endian bit order.
void byteEncode(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    // Each coefficient must be below 2^d, or its high bits would run into the next one. The 256 *
    // d bits fill exactly 32 * d bytes, so nothing is left to flush.
    acc |= std::uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}
void byteDecode(Poly& f, int d, const std::uint8_t* in) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= std::uint32_t{*in++} << bits;
      bits += 8;
    }
    // With d = 12 this can reach 4095, so callers must check or reduce it before treating it as a
    // value mod q.
    f[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

inline std::uint16_t compress(std::uint16_t x, int d) {
  // Rounds x * 2^d / q to the nearest integer, and the mask wraps the top to 0: with d = 10, x =
  // 3328 rounds to 1024 and becomes 0.
  return static_cast<std::uint16_t>(divq((std::uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}
inline std::uint16_t decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// Decodes 12-bit t-hat and rejects coefficients >= q (the modulus check of FIPS 203 7.2).
bool decodeVec12(PolyVec& v, const std::uint8_t* in) {
  std::uint16_t bad = 0;
  for (int i = 0; i < kK; ++i) {
    byteDecode(v[i], 12, in + i * kPolyBytes);
    for (auto c : v[i]) bad |= static_cast<std::uint16_t>(c >= kQ);
  }
  return bad == 0;
}

// Algorithm 14: c = K-PKE.Encrypt(ek, m, r).
void pkeEncrypt(const PolyVec& tHat, const std::array<PolyVec, kK>& aHat, const std::uint8_t m[32],
                const std::uint8_t r[32], std::uint8_t* ct) {
  const ByteSpan seed(r, 32);
  std::uint8_t nonce = 0;
  PolyVec y, e1;
  Poly e2;
  // Nonces 0 to 2 give y, 3 to 5 give e1 and 6 gives e2. Another order would break agreement with
  // other ML-KEM implementations.
  for (auto& p : y) sampleCbd(p, seed, nonce++);
  for (auto& p : e1) sampleCbd(p, seed, nonce++);
  sampleCbd(e2, seed, nonce++);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mulAddNtt(u, aHat[j][i], y[j]);  // A-hat transposed
    invNtt(u);
    for (int n = 0; n < kN; ++n) u[n] = compress(addq(u[n], e1[i][n]), kDu);
    byteEncode(u, kDu, ct + i * 32 * kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) mulAddNtt(v, tHat[j], y[j]);
  invNtt(v);
  for (int n = 0; n < kN; ++n) {
    // A message bit of 1 becomes 1665, about half of q and so farthest from 0, which lets
    // pkeDecrypt tell it from noise. Multiplying avoids a branch on the bit.
    const std::uint16_t mu = static_cast<std::uint16_t>(((m[n / 8] >> (n % 8)) & 1) * ((kQ + 1) / 2));
    v[n] = compress(addq(addq(v[n], e2[n]), mu), kDv);
  }
  byteEncode(v, kDv, ct + kCtUBytes);
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(y.data()), sizeof y));
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(e1.data()), sizeof e1));
}

// Algorithm 15: m = K-PKE.Decrypt(dk, c).
void pkeDecrypt(const std::uint8_t* dkPke, const std::uint8_t* ct, std::uint8_t m[32]) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    byteDecode(u, kDu, ct + i * 32 * kDu);
    for (auto& c : u) c = decompress(c, kDu);
    ntt(u);
    byteDecode(s, 12, dkPke + i * kPolyBytes);
    // Twelve bits can hold up to 4095, and the hash check in decapsulation covers only ek, so s is
    // brought into [0, q) here.
    for (auto& c : s) c = reduce(c);
    mulAddNtt(w, s, u);
    SecureZero(std::span(reinterpret_cast<std::uint8_t*>(s.data()), sizeof s));
  }
  invNtt(w);
  Poly v;
  byteDecode(v, kDv, ct + kCtUBytes);
  std::memset(m, 0, 32);
  for (int n = 0; n < kN; ++n) {
    // Subtracting w leaves the message term plus small noise. One-bit compress returns 1 for 833
    // to 2496 and 0 for values nearer to 0 or q.
    const std::uint16_t bit = compress(subq(decompress(v[n], kDv), w[n]), 1);
    m[n / 8] |= static_cast<std::uint8_t>(bit << (n % 8));
  }
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(w.data()), sizeof w));
}

// G(m || H(ek)) = SHA3-512 split into K and r (algorithms 17 and 18).
std::array<std::uint8_t, 64> hashG(ByteSpan a, ByteSpan b) {
  Shake s = Shake::Sha3(72);
  s.Absorb(a);
  s.Absorb(b);
  std::array<std::uint8_t, 64> out;
  s.Squeeze(out);
  return out;
}
}  // namespace

// The result depends only on d and z. d yields the matrix, secret and noise, while z is just
// stored for decapsulation to derive its rejection value.
std::optional<MlKemKeyPair> MlKem768KeyFromSeed(ByteSpan d, ByteSpan z) {
  if (d.size() != 32 || z.size() != 32) return std::nullopt;
  // Algorithm 13: (rho, sigma) = G(d || k).
  const std::uint8_t k = kK;
  auto g = hashG(d, ByteSpan(&k, 1));
  // Both spans view g, so g may be wiped only after rho is copied and sigma is used.
  const ByteSpan rho(g.data(), 32), sigma(g.data() + 32, 32);
  std::array<PolyVec, kK> aHat;
  expandA(aHat, rho);
  PolyVec s, e;
  std::uint8_t nonce = 0;
  for (auto& p : s) sampleCbd(p, sigma, nonce++);
  for (auto& p : e) sampleCbd(p, sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  MlKemKeyPair kp;
  kp.publicKey.resize(kMlKem768PublicKeySize);
  kp.secretKey.resize(kMlKem768SecretKeySize);
  for (int i = 0; i < kK; ++i) {
    // Starting from e[i] makes the accumulated products give A * s + e. Both t and s are stored in
    // NTT form.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAddNtt(t, aHat[i][j], s[j]);
    byteEncode(t, 12, kp.publicKey.data() + i * kPolyBytes);
    byteEncode(s[i], 12, kp.secretKey.data() + i * kPolyBytes);
  }
  std::memcpy(kp.publicKey.data() + kK * kPolyBytes, rho.data(), 32);
  // Algorithm 16: dk = dk_pke || ek || H(ek) || z.
  std::uint8_t* p = kp.secretKey.data() + kK * kPolyBytes;
  std::memcpy(p, kp.publicKey.data(), kMlKem768PublicKeySize);
  p += kMlKem768PublicKeySize;
  const auto h = Sha3_256(kp.publicKey);
  std::memcpy(p, h.data(), 32);
  std::memcpy(p + 32, z.data(), 32);
  SecureZero(g);
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(s.data()), sizeof s));
  SecureZero(std::span(reinterpret_cast<std::uint8_t*>(e.data()), sizeof e));
  return kp;
}

MlKemKeyPair MlKem768GenerateKey() {
  std::array<std::uint8_t, 64> seed;
  if (!RandomBytes(seed)) detail::Fatal("RAND_bytes");
  auto kp = MlKem768KeyFromSeed(ByteSpan(seed.data(), 32), ByteSpan(seed.data() + 32, 32));
  SecureZero(seed);
  return std::move(*kp);
}

// m and the public key decide both outputs: the first half of g is the shared secret, the second
// the encryption randomness.
std::optional<MlKemEncapsulation> MlKem768EncapsulateWithMessage(ByteSpan publicKey, ByteSpan m) {
  if (publicKey.size() != kMlKem768PublicKeySize || m.size() != 32) return std::nullopt;
  PolyVec tHat;
  if (!decodeVec12(tHat, publicKey.data())) return std::nullopt;
  std::array<PolyVec, kK> aHat;
  expandA(aHat, publicKey.subspan(kK * kPolyBytes, 32));
  // Algorithm 17: (K, r) = G(m || H(ek)).
  const auto h = Sha3_256(publicKey);
  auto g = hashG(m, h);
  MlKemEncapsulation out;
  out.ciphertext.resize(kMlKem768CiphertextSize);
  pkeEncrypt(tHat, aHat, m.data(), g.data() + 32, out.ciphertext.data());
  std::memcpy(out.sharedSecret.data(), g.data(), 32);
  SecureZero(g);
  return out;
}

std::optional<MlKemEncapsulation> MlKem768Encapsulate(ByteSpan publicKey) {
  std::array<std::uint8_t, 32> m;
  if (!RandomBytes(m)) detail::Fatal("RAND_bytes");
  auto out = MlKem768EncapsulateWithMessage(publicKey, m);
  SecureZero(m);
  return out;
}

std::optional<MlKemSharedSecret> MlKem768Decapsulate(ByteSpan secretKey, ByteSpan ciphertext) {
  if (secretKey.size() != kMlKem768SecretKeySize || ciphertext.size() != kMlKem768CiphertextSize)
    return std::nullopt;
  // Secret key offsets: s at 0, ek at 1152, its hash at 2336 and z at 2368, ending at 2400.
  const std::uint8_t* dkPke = secretKey.data();
  const ByteSpan ek = secretKey.subspan(kK * kPolyBytes, kMlKem768PublicKeySize);
  const ByteSpan h = secretKey.subspan(kK * kPolyBytes + kMlKem768PublicKeySize, 32);
  const ByteSpan z = secretKey.subspan(kK * kPolyBytes + kMlKem768PublicKeySize + 32, 32);
  // FIPS 203 7.3 hash check: the embedded public key must match its embedded hash.
  if (!ConstantTimeEqual(Sha3_256(ek), h)) return std::nullopt;
  PolyVec tHat;
  if (!decodeVec12(tHat, ek.data())) return std::nullopt;

  // Algorithm 18.
  std::uint8_t m[32];
  pkeDecrypt(dkPke, ciphertext.data(), m);
  auto g = hashG(ByteSpan(m, 32), h);
  std::array<PolyVec, kK> aHat;
  expandA(aHat, ek.subspan(kK * kPolyBytes, 32));
  Bytes reencrypted(kMlKem768CiphertextSize);
  // Encrypting m again with the r derived from it reproduces an honestly made ciphertext byte for
  // byte. A mismatch does not return early but selects the rejection value below.
  pkeEncrypt(tHat, aHat, m, g.data() + 32, reencrypted.data());

  // Computed whether or not the ciphertext matches, so the work done does not show the outcome.
  // Repeating a bad ciphertext repeats the same value.
  MlKemSharedSecret rejection;
  Shake j = Shake::Shake256();
  j.Absorb(z);
  j.Absorb(ciphertext);
  j.Squeeze(rejection);

  // Constant-time choice between K' and the rejection value.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kMlKem768CiphertextSize; ++i) diff |= reencrypted[i] ^ ciphertext[i];
  // mask = 0xff when the ciphertexts are equal, 0x00 otherwise, without a branch.
  const std::uint8_t mask = static_cast<std::uint8_t>((static_cast<std::uint32_t>(diff) - 1) >> 8);
  MlKemSharedSecret out;
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>((g[i] & mask) | (rejection[i] & ~mask));
  SecureZero(g);
  SecureZero(std::span(m));
  SecureZero(rejection);
  return out;
}

}  // namespace orvane::crypto
