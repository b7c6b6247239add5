// X25519 key agreement (RFC 7748) over libcrypto.
//
//   X25519KeyPair kp = X25519Generate();                        // fresh random key pair
//   std::optional<X25519KeyPair> kp2 = X25519FromPrivate(priv);   // 32 bytes; public derived
//   std::optional<Key32> shared = X25519Derive(kp.privateKey, peerPublic);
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

}  // namespace orvane::crypto
