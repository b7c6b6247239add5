// ML-DSA-65 (FIPS 204) of our own: verification with a context string, plus key generation and
// signing (deterministic or hedged) for test servers and tests.
//
//   bool ok = MlDsa65Verify(publicKey, message, signature);          // empty context
//   bool ok = MlDsa65Verify(publicKey, message, signature, context);
//   std::optional<MlDsaKeyPair> kp = MlDsa65KeyFromSeed(xi);         // 32-byte seed
//   MlDsaKeyPair kp = MlDsa65GenerateKey();
//   std::optional<Bytes> sig = MlDsa65Sign(secretKey, message, context);          // hedged (random rnd)
//   std::optional<Bytes> sig = MlDsa65SignWithRnd(secretKey, message, context, rnd32);  // rnd = 0^32:
//                                                                                 // deterministic
// Sizes: public key 1952, secret key 4032, signature 3309 bytes; context at most 255 bytes.
// Verify returns false (never crashes) for any malformed key, signature or context length.
// Signing is meant for our own test servers: it is correct but not hardened against timing.
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace orvane::crypto {

inline constexpr std::size_t kMlDsa65PublicKeySize = 1952;
inline constexpr std::size_t kMlDsa65SecretKeySize = 4032;
inline constexpr std::size_t kMlDsa65SignatureSize = 3309;

struct MlDsaKeyPair {
  Bytes publicKey;
  Bytes secretKey;
  ~MlDsaKeyPair() { SecureZero(secretKey); }
};

bool MlDsa65Verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature, ByteSpan context = {});
std::optional<MlDsaKeyPair> MlDsa65KeyFromSeed(ByteSpan xi);
MlDsaKeyPair MlDsa65GenerateKey();
std::optional<Bytes> MlDsa65Sign(ByteSpan secretKey, ByteSpan message, ByteSpan context = {});
std::optional<Bytes> MlDsa65SignWithRnd(ByteSpan secretKey, ByteSpan message, ByteSpan context, ByteSpan rnd);

}  // namespace orvane::crypto
