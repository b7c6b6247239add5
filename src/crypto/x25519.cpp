// X25519 via EVP_PKEY raw keys; the shared secret is checked against all-zero here so no caller forgets.
#include "crypto/x25519.h"

#include <algorithm>

#include "crypto/ossl_handles.h"
#include "crypto/ossl_util.h"
#include "crypto/random.h"

namespace orvane::crypto {

// Creates X25519 key pairs and derives shared secrets through libcrypto's raw key calls.
// Generation draws 32 random bytes and passes them to X25519FromPrivate, so both ways of making a
// pair share one path. Bad input gives nullopt there and in X25519Derive, whereas a failure during
// generation aborts, since the input size is known to be right.
X25519KeyPair X25519Generate() {
  Key32 priv;
  if (!RandomBytes(priv)) detail::Fatal("RAND_bytes");
  auto kp = X25519FromPrivate(priv);
  SecureZero(priv);
  if (!kp) detail::Fatal("X25519 keygen");
  return *kp;
}

std::optional<X25519KeyPair> X25519FromPrivate(ByteSpan privateKey) {
  if (privateKey.size() != 32) return std::nullopt;
  detail::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  if (!key) return std::nullopt;
  X25519KeyPair kp;
  // len goes in as the buffer size and comes back as the number of bytes written, hence the check
  // afterwards.
  std::size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.publicKey.data(), &len) != 1 || len != 32)
    return std::nullopt;
  std::copy(privateKey.begin(), privateKey.end(), kp.privateKey.begin());
  return kp;
}

std::optional<Key32> X25519Derive(ByteSpan privateKey, ByteSpan peerPublic) {
  if (privateKey.size() != 32 || peerPublic.size() != 32) return std::nullopt;
  detail::Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
  detail::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
  if (!priv || !peer) return std::nullopt;
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::nullopt;
  Key32 out;
  std::size_t len = out.size();
  // libcrypto itself refuses an all-zero result, which covers the RFC 7748 check.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
  // ORing all bytes together leaves acc at 0 only if each byte is 0, without stopping at the first
  // nonzero one.
  std::uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return std::nullopt;
  return out;
}

}  // namespace orvane::crypto
