// X25519 key agreement (RFC 7748) over libcrypto.
//
//   X25519KeyPair kp = X25519Generate();                        // fresh random key pair
//   std::optional<X25519KeyPair> kp2 = X25519FromPrivate(priv);   // 32 bytes; public derived
//   std::optional<Key32> shared = X25519Derive(kp, peerPublic);      // the pair: one scalar multiplication
//   std::optional<Key32> shared2 = X25519Derive(kp.privateKey, peerPublic);  // the public half computed again
//   // nullopt: wrong sizes, or an all-zero shared secret (low-order peer point, RFC 7748 6.1)
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace orvane::crypto {

using Key32 = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  Key32 privateKey;
  Key32 publicKey;
};

X25519KeyPair X25519Generate();
std::optional<X25519KeyPair> X25519FromPrivate(ByteSpan privateKey);
std::optional<Key32> X25519Derive(ByteSpan privateKey, ByteSpan peerPublic);
// `own.publicKey` must be the public half of `own.privateKey` (a pair from X25519Generate or
// X25519FromPrivate); the secret depends on the private half only.
std::optional<Key32> X25519Derive(const X25519KeyPair& own, ByteSpan peerPublic);

}  // namespace orvane::crypto
