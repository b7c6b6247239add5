// AEAD ciphers over libcrypto: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 (12-byte nonce, 16-byte tag).
//
//   auto a = Aead::Create(AeadAlg::kAes128Gcm, key);            // nullopt: wrong key size
//   std::optional<Bytes> ct = a->Seal(nonce, aad, plaintext);   // ciphertext || tag
//   std::optional<Bytes> pt = a->Open(nonce, aad, ct);          // nullopt: bad tag / sizes
//   // Buffer forms for record layers; out may be the same memory as the input (in place):
//   bool ok = a->Seal(nonce, aad, plaintext, out);   // out.size() == plaintext.size() + kAeadTagSize
//   bool ok = a->Open(nonce, aad, ct, out);          // out.size() == ct.size() - kAeadTagSize
//   // Gather/scatter forms (a record sealed from several buffers, opened into several):
//   bool ok = a->SealV(nonce, aad, {piece, ...}, out);   // out.size() == sum(pieces) + kAeadTagSize
//   bool ok = a->OpenV(nonce, aad, ct, {out, ...});      // sum(outs) == ct.size() - kAeadTagSize
//   AeadSeal(alg, key, nonce, aad, pt) / AeadOpen(...)        // one-shot forms
//
// The caller supplies every nonce (no hidden counters). An Aead is not safe for concurrent use;
// a failed Open leaves `out` zeroed, never partially decrypted.
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace orvane::crypto {

enum class AeadAlg { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
std::size_t AeadKeySize(AeadAlg alg);

class Aead {
 public:
  static std::optional<Aead> Create(AeadAlg alg, ByteSpan key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  AeadAlg Alg() const { return alg_; }
  std::optional<Bytes> Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
  std::optional<Bytes> Open(ByteSpan nonce, ByteSpan aad, ByteSpan ciphertextAndTag);
  bool Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<std::uint8_t> out);
  bool Open(ByteSpan nonce, ByteSpan aad, ByteSpan ciphertextAndTag, std::span<std::uint8_t> out);
  // The plaintext is the pieces one after another; the ciphertext and tag go to out.
  bool SealV(ByteSpan nonce, ByteSpan aad, std::span<const ByteSpan> plaintext, std::span<std::uint8_t> out);
  // The plaintext goes to the outs one after another; on failure every out is zeroed.
  bool OpenV(ByteSpan nonce, ByteSpan aad, ByteSpan ciphertextAndTag, std::span<const std::span<std::uint8_t>> outs);

 private:
  struct Impl;
  Aead(AeadAlg alg, Impl* impl) : alg_(alg), impl_(impl) {}
  AeadAlg alg_;
  Impl* impl_;
};

std::optional<Bytes> AeadSeal(AeadAlg alg, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
std::optional<Bytes> AeadOpen(AeadAlg alg, ByteSpan key, ByteSpan nonce, ByteSpan aad,
                              ByteSpan ciphertextAndTag);

}  // namespace orvane::crypto
