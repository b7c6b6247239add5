// AEAD through EVP_CIPHER: the key schedule is set up once per Aead and direction, each call only
// sets the nonce.
#include "crypto/aead.h"

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "crypto/ossl_handles.h"
#include "crypto/ossl_util.h"

namespace orvane::crypto {

namespace {
const EVP_CIPHER* cipherFor(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlg::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadAlg::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// EVP takes int lengths; anything that large is refused rather than truncated.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}
}  // namespace

std::size_t AeadKeySize(AeadAlg alg) {
  return alg == AeadAlg::kAes128Gcm ? 16 : 32;
}

// Each direction's context is made on its first use: a TLS record direction only ever seals or
// only ever opens, and an AES-GCM context is a couple of KiB that an idle connection would carry
// for nothing. The key stays here (wiped with the Aead), as its schedule stays in a context.
struct Aead::Impl {
  const EVP_CIPHER* cipher = nullptr;
  std::uint8_t key[32] = {};
  detail::CipherCtx enc;
  detail::CipherCtx dec;

  ~Impl() { SecureZero(std::span<std::uint8_t>(key)); }

  EVP_CIPHER_CTX* context(bool seal) {
    detail::CipherCtx& c = seal ? enc : dec;
    if (!c) {
      c.reset(EVP_CIPHER_CTX_new());
      if (!c) detail::Fatal("EVP_CIPHER_CTX_new");
      if (EVP_CipherInit_ex(c.get(), cipher, nullptr, key, nullptr, seal ? 1 : 0) != 1)
        detail::Fatal("EVP_CipherInit_ex");
    }
    return c.get();
  }
};

std::optional<Aead> Aead::Create(AeadAlg alg, ByteSpan key) {
  if (key.size() != AeadKeySize(alg)) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->cipher = cipherFor(alg);
  std::memcpy(impl->key, key.data(), key.size());
  return Aead(alg, impl.release());
}

Aead::Aead(Aead&& other) noexcept : alg_(other.alg_), impl_(std::exchange(other.impl_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  std::swap(alg_, other.alg_);
  std::swap(impl_, other.impl_);
  return *this;
}

Aead::~Aead() {
  delete impl_;
}

// The one-buffer forms are the gathered ones with a single piece (decryption may be in place:
// the tag is taken before the body is overwritten).
bool Aead::Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<std::uint8_t> out) {
  const ByteSpan pieces[] = {plaintext};
  return SealV(nonce, aad, pieces, out);
}

bool Aead::Open(ByteSpan nonce, ByteSpan aad, ByteSpan ct, std::span<std::uint8_t> out) {
  const std::span<std::uint8_t> outs[] = {out};
  return OpenV(nonce, aad, ct, outs);
}

bool Aead::SealV(ByteSpan nonce, ByteSpan aad, std::span<const ByteSpan> plaintext, std::span<std::uint8_t> out) {
  std::size_t total = 0;
  for (ByteSpan p : plaintext) total += p.size();
  if (nonce.size() != kAeadNonceSize || out.size() != total + kAeadTagSize || !fitsInt(total) || !fitsInt(aad.size()))
    return false;
  EVP_CIPHER_CTX* ctx = impl_->context(true);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  // The cipher streams across calls, so each piece is encrypted where it lies (no joining copy).
  std::size_t at = 0;
  for (ByteSpan p : plaintext) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out.data() + at, &len, p.data(), static_cast<int>(p.size())) != 1) return false;
    at += p.size();
  }
  if (EVP_EncryptFinal_ex(ctx, out.data() + total, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + total) == 1;
}

bool Aead::OpenV(ByteSpan nonce, ByteSpan aad, ByteSpan ct, std::span<const std::span<std::uint8_t>> outs) {
  std::size_t room = 0;
  for (auto o : outs) room += o.size();
  if (nonce.size() != kAeadNonceSize || ct.size() < kAeadTagSize || room != ct.size() - kAeadTagSize ||
      !fitsInt(ct.size()) || !fitsInt(aad.size()))
    return false;
  const std::size_t bodyLen = ct.size() - kAeadTagSize;
  // The tag is copied first: with in-place decryption the output overwrites the ciphertext.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ct.data() + bodyLen, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = impl_->context(false);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  std::size_t at = 0;
  for (auto o : outs) {
    if (!ok) break;
    if (o.empty()) continue;
    ok = EVP_DecryptUpdate(ctx, o.data(), &len, ct.data() + at, static_cast<int>(o.size())) == 1;
    at += o.size();
  }
  std::uint8_t scratch[16];
  ok = ok && EVP_DecryptFinal_ex(ctx, scratch, &len) == 1;
  if (!ok)
    for (auto o : outs) SecureZero(o);
  return ok;
}

std::optional<Bytes> Aead::Seal(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  Bytes out(plaintext.size() + kAeadTagSize);
  if (!Seal(nonce, aad, plaintext, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> Aead::Open(ByteSpan nonce, ByteSpan aad, ByteSpan ct) {
  if (ct.size() < kAeadTagSize) return std::nullopt;
  Bytes out(ct.size() - kAeadTagSize);
  if (!Open(nonce, aad, ct, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> AeadSeal(AeadAlg alg, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  auto a = Aead::Create(alg, key);
  if (!a) return std::nullopt;
  return a->Seal(nonce, aad, plaintext);
}

std::optional<Bytes> AeadOpen(AeadAlg alg, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ct) {
  auto a = Aead::Create(alg, key);
  if (!a) return std::nullopt;
  return a->Open(nonce, aad, ct);
}

}  // namespace orvane::crypto
