#include "wg/xaead.h"

#include "crypto/aead.h"

namespace orvane::wg {
namespace {

inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::optional<Key32> Subkey(const Key32& key, ByteSpan nonce24, std::array<std::uint8_t, 12>& nonce) {
  if (nonce24.size() != 24) return std::nullopt;
  nonce.fill(0);
  std::copy(nonce24.begin() + 16, nonce24.end(), nonce.begin() + 4);
  return HChaCha20(key, nonce24.first(16));
}

}  // namespace

Key32 HChaCha20(const Key32& key, ByteSpan nonce16) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(nonce16.data() + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = Rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  Key32 out;
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = std::uint8_t(x[words[i]] >> (8 * j));
  return out;
}

std::optional<Bytes> XAeadSeal(const Key32& key, ByteSpan nonce24, ByteSpan aad, ByteSpan plaintext) {
  std::array<std::uint8_t, 12> nonce;
  auto sub = Subkey(key, nonce24, nonce);
  if (!sub) return std::nullopt;
  auto out = crypto::AeadSeal(crypto::AeadAlg::kChaCha20Poly1305, *sub, nonce, aad, plaintext);
  crypto::SecureZero(*sub);
  return out;
}

std::optional<Bytes> XAeadOpen(const Key32& key, ByteSpan nonce24, ByteSpan aad, ByteSpan sealed) {
  std::array<std::uint8_t, 12> nonce;
  auto sub = Subkey(key, nonce24, nonce);
  if (!sub) return std::nullopt;
  auto out = crypto::AeadOpen(crypto::AeadAlg::kChaCha20Poly1305, *sub, nonce, aad, sealed);
  crypto::SecureZero(*sub);
  return out;
}

}  // namespace orvane::wg
