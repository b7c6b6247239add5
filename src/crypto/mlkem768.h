// ML-KEM-768 (FIPS 203) of our own: key generation, encapsulation, decapsulation.
//
//   MlKemKeyPair kp = MlKem768GenerateKey();                      // random seeds
//   std::optional<MlKemKeyPair> kp = MlKem768KeyFromSeed(d, z);   // 32 + 32 bytes (tests, KATs)
//   std::optional<MlKemEncapsulation> e = MlKem768Encapsulate(publicKey);          // random m
//   std::optional<MlKemEncapsulation> e = MlKem768EncapsulateWithMessage(pk, m);   // explicit m (tests)
//   std::optional<MlKemSharedSecret> ss = MlKem768Decapsulate(secretKey, ciphertext);
//
// Sizes: public key 1184, secret key 2400, ciphertext 1088, shared secret 32 bytes.
// nullopt means malformed input: wrong length, a public key whose coefficients are not reduced
// (FIPS 203 7.2), or a secret key whose embedded hash does not match (7.3). A ciphertext of the
// right length never fails: a forged one yields the implicit-rejection secret, chosen in constant time.
// Code paths that touch the secret key do not branch on or index by secret data.
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace orvane::crypto {

inline constexpr std::size_t kMlKem768PublicKeySize = 1184;
inline constexpr std::size_t kMlKem768SecretKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;

using MlKemSharedSecret = std::array<std::uint8_t, 32>;

struct MlKemKeyPair {
  Bytes publicKey;
  Bytes secretKey;
  ~MlKemKeyPair() { SecureZero(secretKey); }
};

struct MlKemEncapsulation {
  Bytes ciphertext;
  MlKemSharedSecret sharedSecret;
};

MlKemKeyPair MlKem768GenerateKey();
std::optional<MlKemKeyPair> MlKem768KeyFromSeed(ByteSpan d, ByteSpan z);
std::optional<MlKemEncapsulation> MlKem768Encapsulate(ByteSpan publicKey);
std::optional<MlKemEncapsulation> MlKem768EncapsulateWithMessage(ByteSpan publicKey, ByteSpan m);
std::optional<MlKemSharedSecret> MlKem768Decapsulate(ByteSpan secretKey, ByteSpan ciphertext);

}  // namespace orvane::crypto
