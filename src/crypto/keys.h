// Public and private signature keys over libcrypto's EVP_PKEY: Ed25519, ECDSA (P-256/P-384), RSA.
//
//   auto pk = PublicKey::FromPem(pemText);          // "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo)
//   auto pk = PublicKey::FromDer(spki);             // DER SubjectPublicKeyInfo
//   auto pk = PublicKey::FromEd25519(raw32);
//   pk->Type();                                     // KeyType::kEcP256, ...
//   pk->VerifyEcdsa(HashAlg::kSha256, msg, derSig); // ASN.1 SEQUENCE{r,s}; false on any mismatch
//   pk->VerifyEd25519(msg, sig64);
//   pk->VerifyRsaPss(HashAlg::kSha256, msg, sig);   // MGF1 with the same hash, salt = hash length
//   pk->VerifyRsaPkcs1(HashAlg::kSha256, msg, sig);
//   Ed25519Verify(raw32, msg, sig64);               // shortcut
//
//   PrivateKey::GenerateEd25519() / GenerateEcP256() / GenerateRsa(bits) / FromPem(pem) / FromEd25519Seed(32)
//   sk.ToPem() (PKCS#8, unencrypted)   sk.Public()   sk.Sign...(...) -> std::optional<Bytes>
//   Ed25519Sign(seed32, msg)           // shortcut, 64-byte signature
//
// Every verify checks the key type first and returns false (never throws, never aborts) on bad input.
// Get()/Adopt() hand the EVP_PKEY to code that needs libcrypto directly (X.509 in src/tls).
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/sha.h"

namespace orvane::crypto {

enum class KeyType { kEd25519, kEcP256, kEcP384, kRsa, kOther };

class PublicKey {
 public:
  static std::optional<PublicKey> FromDer(ByteSpan spki);
  static std::optional<PublicKey> FromPem(std::string_view pem);
  static std::optional<PublicKey> FromEd25519(ByteSpan raw);
  // Takes one reference of `key` (the caller keeps its own).
  static std::optional<PublicKey> Adopt(EVP_PKEY* key);

  PublicKey(const PublicKey&);
  PublicKey& operator=(const PublicKey&);
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();

  KeyType Type() const;
  Bytes ToDer() const;
  // The raw 32-byte key for Ed25519; nullopt for other types.
  std::optional<Bytes> RawEd25519() const;
  EVP_PKEY* Get() const { return key_; }

  bool VerifyEcdsa(HashAlg alg, ByteSpan message, ByteSpan derSignature) const;
  bool VerifyEd25519(ByteSpan message, ByteSpan signature) const;
  bool VerifyRsaPss(HashAlg alg, ByteSpan message, ByteSpan signature) const;
  bool VerifyRsaPkcs1(HashAlg alg, ByteSpan message, ByteSpan signature) const;

 private:
  explicit PublicKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

class PrivateKey {
 public:
  static PrivateKey GenerateEd25519();
  static PrivateKey GenerateEcP256();
  static std::optional<PrivateKey> GenerateRsa(unsigned bits);
  static std::optional<PrivateKey> FromPem(std::string_view pem);
  static std::optional<PrivateKey> FromEd25519Seed(ByteSpan seed);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  // Another handle on the same key (reference counted, never copied): one key can sign for
  // several connections at once, each holding its own handle.
  PrivateKey Share() const;

  KeyType Type() const;
  std::string ToPem() const;
  PublicKey Public() const;
  EVP_PKEY* Get() const { return key_; }

  std::optional<Bytes> SignEcdsa(HashAlg alg, ByteSpan message) const;  // DER signature
  std::optional<Bytes> SignEd25519(ByteSpan message) const;
  std::optional<Bytes> SignRsaPss(HashAlg alg, ByteSpan message) const;

 private:
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

bool Ed25519Verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature);
std::optional<std::array<std::uint8_t, 64>> Ed25519Sign(ByteSpan seed, ByteSpan message);

}  // namespace orvane::crypto
