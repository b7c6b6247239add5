// Peer certificate parsing, CertificateVerify signatures and X.509 chain verification.
#include "tls/certificate.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>

#include "platform/trust_roots.h"

namespace orvane::tls {
namespace {

Error badCert(std::string msg) { return MakeError(AlertDescription::kBadCertificate, std::move(msg)); }

// Ties a scheme number to the one key type and hash it may be used with, so a P-256 key never
// pairs with SHA-384. For Ed25519 the hash is only a filler: neither VerifySignature nor Sign
// passes it on.
struct SchemeInfo {
  std::uint16_t scheme;
  crypto::KeyType key;
  crypto::HashAlg hash;
  enum Kind { kEcdsa, kPss, kEd25519 } kind;
};

// The schemes TLS 1.3 allows in CertificateVerify that we check (RFC 8446 §4.2.3).
constexpr SchemeInfo kSchemes[] = {
    {sigscheme::kEcdsaSecp256r1Sha256, crypto::KeyType::kEcP256, crypto::HashAlg::kSha256, SchemeInfo::kEcdsa},
    {sigscheme::kEcdsaSecp384r1Sha384, crypto::KeyType::kEcP384, crypto::HashAlg::kSha384, SchemeInfo::kEcdsa},
    {sigscheme::kRsaPssRsaeSha256, crypto::KeyType::kRsa, crypto::HashAlg::kSha256, SchemeInfo::kPss},
    {sigscheme::kRsaPssRsaeSha384, crypto::KeyType::kRsa, crypto::HashAlg::kSha384, SchemeInfo::kPss},
    {sigscheme::kRsaPssRsaeSha512, crypto::KeyType::kRsa, crypto::HashAlg::kSha512, SchemeInfo::kPss},
    {sigscheme::kEd25519, crypto::KeyType::kEd25519, crypto::HashAlg::kSha256, SchemeInfo::kEd25519},
};

const SchemeInfo* findScheme(std::uint16_t s) {
  for (const auto& i : kSchemes)
    if (i.scheme == s) return &i;
  return nullptr;
}

// One DER element at the front of `in`: its tag and its contents; the rest stays in `in`.
// Low tag numbers and minimal definite lengths only, as DER writes them.
bool readTlv(ByteSpan& in, std::uint8_t& tag, ByteSpan& contents) {
  // Two bytes are the least an element can have. Low five bits all set announce a tag number that
  // continues in further bytes, which is refused.
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return false;
  std::size_t len = in[1], header = 2;
  // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length bytes
  // that follow. For 30 82 01 0a, n is 2, len becomes 0x010a = 266 and header 4.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // Refuses the indefinite form (n of 0), lengths of 16 MiB and up, and a leading zero byte. The
    // size test must come before in[2] is read.
    if (n == 0 || n > 3 || in.size() < 2 + n || in[2] == 0) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    // A length under 128 has to use the short form, so each length has a single accepted encoding.
    if (len < 0x80) return false;
    header += n;
  }
  // header never exceeds in.size() here, so the subtraction cannot wrap, whereas header + len is
  // never formed before it is known to fit.
  if (in.size() - header < len) return false;
  tag = in[0];
  contents = in.subspan(header, len);
  in = in.subspan(header + len);
  return true;
}

// Reads from a copy, so a missing or different element leaves `in` where it was; outline relies on
// this to probe optional fields and ignore the result. On a tag mismatch `contents` has still been
// overwritten, so use it only after true.
bool expectTlv(ByteSpan& in, std::uint8_t tag, ByteSpan& contents) {
  std::uint8_t got = 0;
  ByteSpan rest = in;
  if (!readTlv(rest, got, contents) || got != tag) return false;
  in = rest;
  return true;
}

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING } with
// nothing after it; tbsCertificate up to its public key, and its extensions when present.
struct Outline {
  ByteSpan spki;  // the whole SubjectPublicKeyInfo element
  ByteSpan signature;  // the BIT STRING's contents
  ByteSpan extensions;  // the SEQUENCE OF Extension's contents; empty when there are none
};

// Walks the structure without building an X509 and checks only tags, order and lengths, not what
// the fields mean. The spans returned point into `der`, whose bytes must outlive them.
std::optional<Outline> outline(ByteSpan der) {
  ByteSpan cert, tbs, field, alg, sig;
  if (!expectTlv(der, 0x30, cert) || !der.empty()) return std::nullopt;
  if (!expectTlv(cert, 0x30, tbs) || !expectTlv(cert, 0x30, alg) || !expectTlv(cert, 0x03, sig) || !cert.empty())
    return std::nullopt;
  Outline o;
  o.signature = sig;
  expectTlv(tbs, 0xa0, field);  // version, absent for v1
  // serialNumber, signature, issuer, validity, subject
  if (!expectTlv(tbs, 0x02, field)) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (!expectTlv(tbs, 0x30, field)) return std::nullopt;
  // Remembers the position before the key element, because expectTlv yields only contents and the
  // header bytes are wanted too.
  ByteSpan before = tbs;
  if (!expectTlv(tbs, 0x30, field)) return std::nullopt;
  // The difference in size is what the element consumed: with 300 bytes before and 256 after, spki
  // is the first 44.
  o.spki = before.first(before.size() - tbs.size());
  expectTlv(tbs, 0x81, field);  // issuerUniqueID
  expectTlv(tbs, 0x82, field);  // subjectUniqueID
  ByteSpan explicitExt;
  if (expectTlv(tbs, 0xa3, explicitExt)) {
    if (!expectTlv(explicitExt, 0x30, o.extensions) || !explicitExt.empty()) return std::nullopt;
  }
  // Fields are taken in their fixed order, so an unknown, repeated or misplaced one is still here
  // and fails the certificate.
  if (!tbs.empty()) return std::nullopt;
  return o;
}

// RFC 8410: SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (no unused bits) key }.
std::optional<ByteSpan> ed25519Key(ByteSpan spki) {
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The exact size, 12 + 32 = 44, is tested first, so std::equal cannot run past the end of a
  // short span.
  if (spki.size() != sizeof kPrefix + 32 || !std::equal(std::begin(kPrefix), std::end(kPrefix), spki.begin()))
    return std::nullopt;
  return spki.last(32);
}

}  // namespace

// The first content byte of a BIT STRING counts unused bits; it must be 0 and is dropped, so 65
// content bytes give a 64-byte signature. The result is a view into `der`.
std::optional<ByteSpan> CertificateSignatureBits(ByteSpan der) {
  auto o = outline(der);
  if (!o || o->signature.empty() || o->signature[0] != 0) return std::nullopt;
  return o->signature.subspan(1);
}

// Returns the contents of the first extension's OCTET STRING, whatever its OID: the OID is read
// only to step over it. A certificate without extensions gives nullopt, as the first expectTlv
// then meets an empty span.
std::optional<ByteSpan> CertificateFirstExtensionValue(ByteSpan der) {
  auto o = outline(der);
  if (!o) return std::nullopt;
  ByteSpan exts = o->extensions, ext, oid, value;
  if (!expectTlv(exts, 0x30, ext) || !expectTlv(ext, 0x06, oid)) return std::nullopt;
  ByteSpan critical;
  // DER leaves this flag out when it is false, so its absence is no error; its value is not looked
  // at.
  expectTlv(ext, 0x01, critical);
  if (!expectTlv(ext, 0x04, value) || !ext.empty()) return std::nullopt;
  return value;
}

// Parses on first use and keeps the result in the slot. The chain owns the pointer, so callers
// must not free it. Null means the bytes do not parse, and a later call tries again. The index is
// not checked.
X509* CertificateChain::x509(std::size_t i) const {
  if (!certs_[i]) {
    const unsigned char* p = der_[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der_[i].size()));
    // d2i_X509 moves p past what it consumed; stopping short of the end means trailing bytes,
    // which count as a parse failure, as in Parse.
    if (x && p != der_[i].data() + der_[i].size()) {
      X509_free(x);
      x = nullptr;
    }
    certs_[i] = x;
  }
  return certs_[i];
}

CertificateChain::CertificateChain(CertificateChain&& o) noexcept
    : der_(std::move(o.der_)), certs_(std::move(o.certs_)), leafKey_(std::move(o.leafKey_)) {
  // The pointers are owned raw: any left in the source would be freed by both destructors.
  o.certs_.clear();
}

CertificateChain& CertificateChain::operator=(CertificateChain&& o) noexcept {
  // Without this test, self-assignment would free the certificates and then keep the dangling
  // pointers.
  if (this != &o) {
    for (X509* c : certs_) X509_free(c);
    der_ = std::move(o.der_);
    certs_ = std::move(o.certs_);
    leafKey_ = std::move(o.leafKey_);
    o.certs_.clear();
  }
  return *this;
}

CertificateChain::~CertificateChain() {
  // Slots not yet parsed are null, which X509_free accepts.
  for (X509* c : certs_) X509_free(c);
}

// Keeps der_ and certs_ in step, index for index, with the leaf first. An Ed25519 leaf is read
// through outline alone and its X509 left to x509(0); every other certificate is parsed here, and
// one failure rejects the whole chain.
Result<CertificateChain> CertificateChain::Parse(const std::vector<Bytes>& der) {
  if (der.empty()) return MakeError(AlertDescription::kDecodeError, "empty certificate chain");
  CertificateChain chain;
  if (auto o = outline(der[0])) {
    if (auto raw = ed25519Key(o->spki)) {
      chain.leafKey_ = crypto::PublicKey::FromEd25519(*raw);
      if (!chain.leafKey_) return MakeError(AlertDescription::kUnsupportedCertificate, "leaf key not understood");
      chain.der_.push_back(der[0]);
      chain.certs_.push_back(nullptr);
    }
  }
  // Starts at 1 when the Ed25519 branch has already stored the leaf, else at 0.
  for (std::size_t i = chain.der_.size(); i < der.size(); ++i) {
    const Bytes& d = der[i];
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (!x) return badCert("certificate does not parse");
    // Stored before the trailing-bytes check so that the chain's destructor frees it on the early
    // return.
    chain.certs_.push_back(x);
    if (p != d.data() + d.size()) return badCert("trailing bytes after certificate");
    chain.der_.push_back(d);
  }
  // Already set only by the Ed25519 branch, where certs_[0] is null and must not reach
  // X509_get0_pubkey.
  if (chain.leafKey_) return chain;
  EVP_PKEY* pk = X509_get0_pubkey(chain.certs_[0]);
  if (!pk) return MakeError(AlertDescription::kUnsupportedCertificate, "leaf key not understood");
  chain.leafKey_ = crypto::PublicKey::Adopt(pk);
  if (!chain.leafKey_) return MakeError(AlertDescription::kUnsupportedCertificate, "leaf key not understood");
  return chain;
}

// Builds the bytes the signature covers: 64 spaces, a context string, a zero byte and the hash.
// With a 32-byte hash that is 64 + 33 + 1 + 32 = 130 bytes. The differing strings keep one side's
// signature from passing as the other's.
Bytes CertificateVerifyInput(bool fromServer, ByteSpan transcriptHash) {
  std::string_view ctx = fromServer ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  Bytes out(64, 0x20);
  out.insert(out.end(), ctx.begin(), ctx.end());
  out.push_back(0);
  out.insert(out.end(), transcriptHash.begin(), transcriptHash.end());
  return out;
}

// An unknown scheme and one that does not fit the key both give illegal_parameter; decrypt_error
// is kept for a signature that was checked and failed.
Status VerifySignature(const crypto::PublicKey& key, std::uint16_t scheme, ByteSpan message, ByteSpan signature) {
  const SchemeInfo* info = findScheme(scheme);
  if (!info || info->key != key.Type())
    return MakeError(AlertDescription::kIllegalParameter, "signature scheme does not fit the certificate key");
  bool ok = info->kind == SchemeInfo::kEcdsa  ? key.VerifyEcdsa(info->hash, message, signature)
            : info->kind == SchemeInfo::kPss ? key.VerifyRsaPss(info->hash, message, signature)
                                             : key.VerifyEd25519(message, signature);
  if (!ok) return MakeError(AlertDescription::kDecryptError, "CertificateVerify signature does not verify");
  return Ok{};
}

std::optional<std::uint16_t> SchemeForKey(const crypto::PrivateKey& key) {
  switch (key.Type()) {
    case crypto::KeyType::kEcP256: return sigscheme::kEcdsaSecp256r1Sha256;
    case crypto::KeyType::kEcP384: return sigscheme::kEcdsaSecp384r1Sha384;
    // RSA keys sign with SHA-256, though VerifySignature also accepts the SHA-384 and SHA-512
    // variants.
    case crypto::KeyType::kRsa: return sigscheme::kRsaPssRsaeSha256;
    case crypto::KeyType::kEd25519: return sigscheme::kEd25519;
    default: return std::nullopt;
  }
}

Result<Bytes> Sign(const crypto::PrivateKey& key, std::uint16_t scheme, ByteSpan message) {
  const SchemeInfo* info = findScheme(scheme);
  // The same test as in VerifySignature, but reported as internal_error, since here the key is our
  // own.
  if (!info || info->key != key.Type()) return MakeError(AlertDescription::kInternalError, "no scheme for key");
  auto sig = info->kind == SchemeInfo::kEcdsa  ? key.SignEcdsa(info->hash, message)
             : info->kind == SchemeInfo::kPss ? key.SignRsaPss(info->hash, message)
                                              : key.SignEd25519(message);
  if (!sig) return MakeError(AlertDescription::kInternalError, "signing failed");
  return std::move(*sig);
}

TrustStore::TrustStore(TrustStore&& o) noexcept : store_(o.store_) { o.store_ = nullptr; }
TrustStore& TrustStore::operator=(TrustStore&& o) noexcept {
  // The old store passes to `o`, whose destructor releases it; self-assignment changes nothing.
  std::swap(store_, o.store_);
  return *this;
}
TrustStore::~TrustStore() { X509_STORE_free(store_); }

TrustStore TrustStore::System() {
  // Read once: parsing the whole bundle for every handshake would cost more than the handshake.
  // An X509_STORE is safe to share between verifications on any thread.
  static X509_STORE* const shared = [] {
    X509_STORE* s = X509_STORE_new();
    if (!s) return s;
    for (const auto& der : platform::systemRootCertificates()) {
      const unsigned char* p = der.data();
      if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        // The store takes its own reference, so ours is released right after. Roots that do not
        // parse are skipped.
        X509_STORE_add_cert(s, x);
        X509_free(x);
      }
    }
    return s;
  }();
  // Each TrustStore gets a reference of its own to release; the static one is never given up, so
  // the store lasts as long as the process. A null store is passed on, and VerifyChain refuses it.
  if (shared) X509_STORE_up_ref(shared);
  return TrustStore(shared);
}

// Entries that do not parse or cannot be added are passed over; the call fails only when none got
// in.
Result<TrustStore> TrustStore::FromDer(const std::vector<Bytes>& der) {
  TrustStore ts(X509_STORE_new());
  int added = 0;
  for (const auto& d : der) {
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (!x) continue;
    if (X509_STORE_add_cert(ts.store_, x) == 1) ++added;
    X509_free(x);
  }
  if (!added) return MakeError(AlertDescription::kInternalError, "no certificate in trust list");
  return ts;
}

Result<TrustStore> TrustStore::FromPem(std::string_view pem) {
  TrustStore ts(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  // Ends at the end of the text or at the first block that cannot be read, so certificates after
  // such a block are not loaded.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(ts.store_, x) == 1) ++added;
    X509_free(x);
  }
  BIO_free(bio);
  if (!added) return MakeError(AlertDescription::kInternalError, "no certificate in trust PEM");
  return ts;
}

// Checks a server certificate: path to a root, validity time and host. Certificates after the leaf
// only help to build the path; trust comes from `store`.
Status VerifyChain(const CertificateChain& chain, const TrustStore& store, const VerifyOptions& options) {
  if (chain.empty() || !store.get()) return badCert("nothing to verify");
  // For an Ed25519 leaf this is the first full parse, so malformed contents that outline let
  // through surface here.
  if (!chain.x509(0)) return badCert("certificate does not parse");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain.x509(i));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Status result = Ok{};
  if (!ctx || X509_STORE_CTX_init(ctx, store.get(), chain.x509(0), untrusted) != 1) {
    result = MakeError(AlertDescription::kInternalError, "cannot set up certificate verification");
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Without atTime OpenSSL checks against the current time.
    if (options.atTime) X509_VERIFY_PARAM_set_time(param, *options.atTime);
    unsigned char addr[16];
    // An IP literal has to match an address entry in the certificate, any other host a name, so
    // the two need different setters. `addr` is only scratch space.
    bool isIp = inet_pton(AF_INET, options.host.c_str(), addr) == 1 ||
                inet_pton(AF_INET6, options.host.c_str(), addr) == 1;
    if (isIp)
      X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), options.host.size());
    if (X509_verify_cert(ctx) != 1) {
      int err = X509_STORE_CTX_get_error(ctx);
      std::string msg = std::string("certificate verify failed: ") + X509_verify_cert_error_string(err);
      // Failures not listed below, a host mismatch among them, stay bad_certificate.
      AlertDescription a = AlertDescription::kBadCertificate;
      switch (err) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: a = AlertDescription::kCertificateExpired; break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: a = AlertDescription::kUnknownCa; break;
        default: break;
      }
      result = MakeError(a, std::move(msg));
    }
  }
  X509_STORE_CTX_free(ctx);
  // Frees only the stack; the certificates in it still belong to the chain.
  sk_X509_free(untrusted);
  return result;
}

}  // namespace orvane::tls
