// Peer certificates: parsing the chain, CertificateVerify signatures (RFC 8446 §4.4.3) and X.509
// chain verification against a trust store (the system roots, or a CA injected by tests).
#pragma once

#include <openssl/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "tls/types.h"

namespace orvane::tls {

class CertificateChain {
 public:
  static Result<CertificateChain> Parse(const std::vector<Bytes>& der);
  CertificateChain() = default;
  CertificateChain(CertificateChain&&) noexcept;
  CertificateChain& operator=(CertificateChain&&) noexcept;
  ~CertificateChain();

  std::size_t size() const { return der_.size(); }
  bool empty() const { return der_.empty(); }
  const Bytes& der(std::size_t i) const { return der_[i]; }
  // The parsed certificate; null only for an Ed25519 leaf whose full parse, put off until now,
  // fails (Parse checked its outline and took its key from it).
  X509* x509(std::size_t i) const;
  const crypto::PublicKey& leafKey() const { return *leafKey_; }

 private:
  std::vector<Bytes> der_;
  // An Ed25519 leaf waits here unparsed (null): libcrypto decodes a certificate's public key
  // through its decoder framework, about as dear as the signature check, and a REALITY handshake
  // needs only the key, the signature and the first extension, read from the outline.
  mutable std::vector<X509*> certs_;
  std::optional<crypto::PublicKey> leafKey_;
};

// Fields of a certificate read from its DER outline (the structure of RFC 5280 §4.1, definite
// lengths only, nothing past the outline checked); nullopt when the outline does not hold them.
// The signature's bits (no unused bits), and the value of the first extension.
std::optional<ByteSpan> CertificateSignatureBits(ByteSpan der);
std::optional<ByteSpan> CertificateFirstExtensionValue(ByteSpan der);

// The bytes a CertificateVerify signs: 64 spaces, the context string, 0, the transcript hash.
Bytes CertificateVerifyInput(bool fromServer, ByteSpan transcriptHash);
// decrypt_error when the signature does not verify; illegal_parameter when the scheme does not fit
// the key or is not one TLS 1.3 allows.
Status VerifySignature(const crypto::PublicKey& key, std::uint16_t scheme, ByteSpan message, ByteSpan signature);
// The scheme our server signs with for a key type (ECDSA P-256 SHA-256, RSA-PSS SHA-256, Ed25519).
std::optional<std::uint16_t> SchemeForKey(const crypto::PrivateKey& key);
Result<Bytes> Sign(const crypto::PrivateKey& key, std::uint16_t scheme, ByteSpan message);

class TrustStore {
 public:
  // The operating system's roots (through the platform layer; read once per process).
  static TrustStore System();
  // Only the given PEM certificates (tests and the local test world inject their CA this way).
  static Result<TrustStore> FromPem(std::string_view pem);
  // Only the given DER certificates.
  static Result<TrustStore> FromDer(const std::vector<Bytes>& der);
  TrustStore(TrustStore&&) noexcept;
  TrustStore& operator=(TrustStore&&) noexcept;
  ~TrustStore();
  X509_STORE* get() const { return store_; }

 private:
  explicit TrustStore(X509_STORE* s) : store_(s) {}
  X509_STORE* store_;
};

struct VerifyOptions {
  std::string host;                  // DNS name or IP address literal
  std::optional<std::time_t> atTime;  // verification time; now when unset
};
// Verifies the leaf for `host` with every further certificate as an untrusted intermediate.
// Errors: bad_certificate (name), certificate_expired, unknown_ca (no path to a root).
Status VerifyChain(const CertificateChain& chain, const TrustStore& store, const VerifyOptions& options);

}  // namespace orvane::tls
