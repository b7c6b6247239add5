// EVP_PKEY-based keys: parsing, typed verification and signing for the few schemes the program meets.
#include "crypto/keys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "crypto/ossl_handles.h"
#include "crypto/ossl_util.h"

namespace orvane::crypto {

namespace {
using Bio = std::unique_ptr<BIO, detail::Deleter<BIO_free>>;

// Reduces a libcrypto key to the few kinds the typed verify and sign methods accept. Curves other
// than P-256 and P-384, and a curve whose name cannot be read, come out as kOther, which those
// methods refuse.
KeyType typeOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    case EVP_PKEY_RSA:
    // A key restricted to PSS shares kRsa with a plain RSA key, so a caller that needs PKCS#1 v1.5
    // has to look at the base id instead, as VerifyRsaPkcs1 does.
    case EVP_PKEY_RSA_PSS:
      return KeyType::kRsa;
    case EVP_PKEY_EC: {
      char group[64] = {0};
      std::size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return KeyType::kOther;
      std::string_view g(group, len);
      // The same curve can be reported under its SECG/X9.62 name or its NIST name, so both
      // spellings are matched.
      if (g == "prime256v1" || g == "P-256") return KeyType::kEcP256;
      if (g == "secp384r1" || g == "P-384") return KeyType::kEcP384;
      return KeyType::kOther;
    }
    default:
      return KeyType::kOther;
  }
}

// kNone is for ECDSA and Ed25519, which have no RSA padding to set.
enum class Padding { kNone, kPss, kPkcs1 };

// Shared by the typed Verify methods, which check the key type first. md is null for Ed25519,
// which does its own hashing. A setup failure gives the same false as a bad signature.
bool verify(EVP_PKEY* key, const EVP_MD* md, Padding pad, ByteSpan msg, ByteSpan sig) {
  if (sig.empty()) return false;
  detail::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is borrowed from ctx and goes away with it, so it must not be freed here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  // The salt must be exactly as long as the digest, for example 32 bytes with SHA-256, and MGF1
  // uses the same hash as the message. A PSS signature made with another salt length is refused.
  if (pad == Padding::kPss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                               EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1))
    return false;
  if (pad == Padding::kPkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // The call can return a negative value on error as well as 0 for a mismatch, so only a
  // comparison with 1 is a valid test.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), detail::Ptr(msg), msg.size()) == 1;
}

// Mirrors verify, with the same padding settings, so what it signs the matching Verify method
// accepts. The one-shot EVP call is used because Ed25519 cannot take its message in pieces.
std::optional<Bytes> sign(EVP_PKEY* key, const EVP_MD* md, Padding pad, ByteSpan msg) {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) != 1) return std::nullopt;
  if (pad == Padding::kPss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                               EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1))
    return std::nullopt;
  std::size_t len = 0;
  // With a null output this only asks for the largest possible signature size; the second call
  // signs.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, detail::Ptr(msg), msg.size()) != 1) return std::nullopt;
  Bytes out(len);
  if (EVP_DigestSign(ctx.get(), out.data(), &len, detail::Ptr(msg), msg.size()) != 1) return std::nullopt;
  // A DER ECDSA signature varies in length: for P-256 the first call reports 72 bytes, but the
  // signature may take 70 or 71, and the unused tail must go.
  out.resize(len);
  return out;
}

bool isEc(KeyType t) {
  return t == KeyType::kEcP256 || t == KeyType::kEcP384;
}
}  // namespace

// --- PublicKey ---

std::optional<PublicKey> PublicKey::FromDer(ByteSpan spki) {
  // d2i_PUBKEY takes a long length, so a size beyond that is refused before the cast.
  if (spki.empty() || spki.size() > LONG_MAX) return std::nullopt;
  const unsigned char* p = spki.data();
  // On success p is moved past the bytes that were parsed, which the next check relies on.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (!key) return std::nullopt;
  if (p != spki.data() + spki.size()) {  // trailing garbage after the SubjectPublicKeyInfo
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return PublicKey(key);
}

std::optional<PublicKey> PublicKey::FromPem(std::string_view pem) {
  // BIO_new_mem_buf takes an int and treats a negative length as "use strlen", which would be
  // wrong for a view that need not end in a null byte.
  if (pem.size() > INT_MAX) return std::nullopt;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return std::nullopt;
  return PublicKey(key);
}

std::optional<PublicKey> PublicKey::FromEd25519(ByteSpan raw) {
  if (raw.size() != 32) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
  if (!key) return std::nullopt;
  return PublicKey(key);
}

// Takes a reference of its own, so the caller keeps theirs and must still free it.
std::optional<PublicKey> PublicKey::Adopt(EVP_PKEY* key) {
  if (!key || EVP_PKEY_up_ref(key) != 1) return std::nullopt;
  return PublicKey(key);
}

// Copies share one EVP_PKEY through its reference count; no key data is duplicated.
PublicKey::PublicKey(const PublicKey& o) : key_(o.key_) {
  EVP_PKEY_up_ref(key_);
}
// The previous key ends up in the local copy and is released when that goes out of scope, which
// also makes self-assignment harmless.
PublicKey& PublicKey::operator=(const PublicKey& o) {
  PublicKey copy(o);
  std::swap(key_, copy.key_);
  return *this;
}
PublicKey::PublicKey(PublicKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
// The swap hands the old key to o, which releases it when destroyed.
PublicKey& PublicKey::operator=(PublicKey&& o) noexcept {
  std::swap(key_, o.key_);
  return *this;
}
PublicKey::~PublicKey() {
  EVP_PKEY_free(key_);
}

KeyType PublicKey::Type() const {
  return typeOf(key_);
}

Bytes PublicKey::ToDer() const {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free after
  // copying.
  int len = i2d_PUBKEY(key_, &der);
  if (len <= 0) detail::Fatal("i2d_PUBKEY");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<Bytes> PublicKey::RawEd25519() const {
  if (Type() != KeyType::kEd25519) return std::nullopt;
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key_, out.data(), &len) != 1 || len != 32) return std::nullopt;
  return out;
}

// The hash is not tied to the curve: a P-256 key with SHA-384 is accepted, so a protocol that
// fixes the pair must check it itself.
bool PublicKey::VerifyEcdsa(HashAlg alg, ByteSpan message, ByteSpan derSignature) const {
  return isEc(Type()) && verify(key_, detail::Md(alg), Padding::kNone, message, derSignature);
}

bool PublicKey::VerifyEd25519(ByteSpan message, ByteSpan signature) const {
  return Type() == KeyType::kEd25519 && signature.size() == 64 &&
         verify(key_, nullptr, Padding::kNone, message, signature);
}

bool PublicKey::VerifyRsaPss(HashAlg alg, ByteSpan message, ByteSpan signature) const {
  return Type() == KeyType::kRsa && verify(key_, detail::Md(alg), Padding::kPss, message, signature);
}

// Tests the base id rather than Type(), since kRsa would also let in keys restricted to PSS.
bool PublicKey::VerifyRsaPkcs1(HashAlg alg, ByteSpan message, ByteSpan signature) const {
  return EVP_PKEY_get_base_id(key_) == EVP_PKEY_RSA &&
         verify(key_, detail::Md(alg), Padding::kPkcs1, message, signature);
}

// --- PrivateKey ---

PrivateKey PrivateKey::GenerateEd25519() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) detail::Fatal("Ed25519 keygen");
  return PrivateKey(key);
}

PrivateKey PrivateKey::GenerateEcP256() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) detail::Fatal("P-256 keygen");
  return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::GenerateRsa(unsigned bits) {
  if (bits < 2048 || bits > 8192) return std::nullopt;
  // The bit count is read as a variadic size_t, so the cast is needed; a plain unsigned could be
  // read with the wrong width.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) return std::nullopt;
  return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  if (pem.size() > INT_MAX) return std::nullopt;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  // An empty passphrase callback result makes encrypted keys fail instead of prompting on a terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) return std::nullopt;
  return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::FromEd25519Seed(ByteSpan seed) {
  if (seed.size() != 32) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!key) return std::nullopt;
  return PrivateKey(key);
}

PrivateKey::PrivateKey(PrivateKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  std::swap(key_, o.key_);
  return *this;
}
PrivateKey::~PrivateKey() {
  EVP_PKEY_free(key_);
}

// Both objects refer to the same key, which is freed when the last reference goes. An empty key
// gives another empty one.
PrivateKey PrivateKey::Share() const {
  if (key_) EVP_PKEY_up_ref(key_);
  return PrivateKey(key_);
}

KeyType PrivateKey::Type() const {
  return typeOf(key_);
}

std::string PrivateKey::ToPem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the PKCS#8 text holds the private key unencrypted.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    detail::Fatal("PEM_write_bio_PKCS8PrivateKey");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Goes through the public DER form, so the result is a separate key object without the private
// half, not another reference to this one.
PublicKey PrivateKey::Public() const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key_, &der);
  if (len <= 0) detail::Fatal("i2d_PUBKEY");
  auto pk = PublicKey::FromDer(ByteSpan(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (!pk) detail::Fatal("d2i_PUBKEY");
  return std::move(*pk);
}

std::optional<Bytes> PrivateKey::SignEcdsa(HashAlg alg, ByteSpan message) const {
  if (!isEc(Type())) return std::nullopt;
  return sign(key_, detail::Md(alg), Padding::kNone, message);
}

std::optional<Bytes> PrivateKey::SignEd25519(ByteSpan message) const {
  if (Type() != KeyType::kEd25519) return std::nullopt;
  return sign(key_, nullptr, Padding::kNone, message);
}

std::optional<Bytes> PrivateKey::SignRsaPss(HashAlg alg, ByteSpan message) const {
  if (Type() != KeyType::kRsa) return std::nullopt;
  return sign(key_, detail::Md(alg), Padding::kPss, message);
}

bool Ed25519Verify(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
  auto pk = PublicKey::FromEd25519(publicKey);
  return pk && pk->VerifyEd25519(message, signature);
}

// The seed is parsed anew on each call; a caller that signs often can keep a PrivateKey instead.
std::optional<std::array<std::uint8_t, 64>> Ed25519Sign(ByteSpan seed, ByteSpan message) {
  auto sk = PrivateKey::FromEd25519Seed(seed);
  if (!sk) return std::nullopt;
  auto sig = sk->SignEd25519(message);
  // The length is checked before the copy because the destination has a fixed 64 bytes.
  if (!sig || sig->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> out;
  std::copy(sig->begin(), sig->end(), out.begin());
  return out;
}

}  // namespace orvane::crypto
