// TLS 1.3 code points (RFC 8446 §4, §6 and the IANA registries) and the engine's error value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tls/wire.h"

namespace orvane::tls {

// The fixed one-byte base matches the type byte of a record header, so values convert by a plain
// cast. Such a cast can also give a value with no enumerator, so code that switches on it must
// handle the rest.
enum class ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

enum class HandshakeType : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,  // RFC 8879
  // Not a message that peers exchange: after a HelloRetryRequest, the transcript replaces the
  // first ClientHello with a synthetic message of this type holding its hash.
  kMessageHash = 254,
};

namespace ext {
// These are plain 16-bit constants, not an enum, so a type read with WireReader::U16 compares
// directly, even when it is unknown.
inline constexpr std::uint16_t kServerName = 0;
inline constexpr std::uint16_t kStatusRequest = 5;
inline constexpr std::uint16_t kSupportedGroups = 10;
inline constexpr std::uint16_t kEcPointFormats = 11;
inline constexpr std::uint16_t kSignatureAlgorithms = 13;
inline constexpr std::uint16_t kAlpn = 16;
inline constexpr std::uint16_t kSct = 18;
inline constexpr std::uint16_t kPadding = 21;
inline constexpr std::uint16_t kExtendedMasterSecret = 23;
inline constexpr std::uint16_t kCompressCertificate = 27;  // RFC 8879
inline constexpr std::uint16_t kRecordSizeLimit = 28;      // RFC 8449
inline constexpr std::uint16_t kSessionTicket = 35;
// Must be the last extension in a ClientHello, because its binders authenticate the hello up to
// the binder list.
inline constexpr std::uint16_t kPreSharedKey = 41;
inline constexpr std::uint16_t kEarlyData = 42;
inline constexpr std::uint16_t kSupportedVersions = 43;
inline constexpr std::uint16_t kCookie = 44;
inline constexpr std::uint16_t kPskKeyExchangeModes = 45;
inline constexpr std::uint16_t kCertificateAuthorities = 47;
inline constexpr std::uint16_t kSignatureAlgorithmsCert = 50;
inline constexpr std::uint16_t kKeyShare = 51;
// ALPS: Chromium uses the old code point, newer builds the new one; both carry the same body.
inline constexpr std::uint16_t kApplicationSettingsOld = 0x4469;
inline constexpr std::uint16_t kApplicationSettings = 0x44cd;
inline constexpr std::uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

namespace group {
inline constexpr std::uint16_t kSecp256r1 = 0x0017;
inline constexpr std::uint16_t kSecp384r1 = 0x0018;
inline constexpr std::uint16_t kX25519 = 0x001d;
// Hybrid group: the ML-KEM-768 part comes first in the key share, then X25519, so a client share
// is 1184 + 32 = 1216 bytes.
inline constexpr std::uint16_t kX25519MlKem768 = 0x11ec;
}  // namespace group

namespace sigscheme {
// In TLS 1.3 the PKCS#1 v1.5 schemes may only sign certificates, not CertificateVerify.
inline constexpr std::uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr std::uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr std::uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr std::uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr std::uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr std::uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr std::uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kEd25519 = 0x0807;
// Differs from the Rsae group in the certificate's key type (RSASSA-PSS instead of rsaEncryption),
// not in the padding.
inline constexpr std::uint16_t kRsaPssPssSha256 = 0x0809;
inline constexpr std::uint16_t kRsaPssPssSha384 = 0x080a;
inline constexpr std::uint16_t kRsaPssPssSha512 = 0x080b;
}  // namespace sigscheme

namespace suite {
inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChaCha20Poly1305Sha256 = 0x1303;
}  // namespace suite

namespace certcomp {
inline constexpr std::uint16_t kZlib = 1;
inline constexpr std::uint16_t kBrotli = 2;
inline constexpr std::uint16_t kZstd = 3;
}  // namespace certcomp

// TLS 1.3 hellos still carry this value in their legacy version field; the real version is
// negotiated in supported_versions.
inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

enum class AlertLevel : std::uint8_t { kWarning = 1, kFatal = 2 };

// RFC 8446 §6.
enum class AlertDescription : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

const char* AlertName(AlertDescription d);

// What went wrong, and the alert the engine sends (or received) for it.
struct Error {
  // An Error built without naming an alert therefore reports internal_error.
  AlertDescription alert = AlertDescription::kInternalError;
  std::string message;
  // True when the alert came from the peer rather than from our own checks.
  bool fromPeer = false;
};

// Marks the error as found locally; code that reports a peer's alert has to set fromPeer itself.
inline Error MakeError(AlertDescription a, std::string msg) { return Error{a, std::move(msg), false}; }

// A value or an Error; the engine's results across its boundary.
template <class T>
class Result {
 public:
  // Both constructors are implicit, so a function can return a plain value or an Error directly. T
  // must not be Error itself, or the two would clash.
  Result(T v) : v_(std::move(v)) {}
  Result(Error e) : v_(std::move(e)) {}
  // Tests which alternative is held, not the value: a Result<std::size_t> holding 0 is still ok.
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Check ok() first: std::get throws std::bad_variant_access if an Error is held. The dereference
  // operators go through here and behave the same.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Valid only on failure; on a successful result std::get throws.
  const Error& error() const { return std::get<1>(v_); }

 private:
  // T has to stay the first alternative, because ok() tests for index 0.
  std::variant<T, Error> v_;
};

// Result<void> stand-in.
struct Ok {};
using Status = Result<Ok>;

}  // namespace orvane::tls
