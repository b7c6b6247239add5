// Names of TLS alerts, for error messages.
#include "tls/types.h"

namespace orvane::tls {

// The result is a string literal on every path, so it is never null, lives for the whole program
// and must not be freed. The switch has a case for each enumerator and no default label, which
// lets a compiler with switch warnings enabled point out an alert that was added to the enum but
// not named here.
const char* AlertName(AlertDescription d) {
  switch (d) {
    case AlertDescription::kCloseNotify: return "close_notify";
    case AlertDescription::kUnexpectedMessage: return "unexpected_message";
    case AlertDescription::kBadRecordMac: return "bad_record_mac";
    case AlertDescription::kRecordOverflow: return "record_overflow";
    case AlertDescription::kHandshakeFailure: return "handshake_failure";
    case AlertDescription::kBadCertificate: return "bad_certificate";
    case AlertDescription::kUnsupportedCertificate: return "unsupported_certificate";
    case AlertDescription::kCertificateRevoked: return "certificate_revoked";
    case AlertDescription::kCertificateExpired: return "certificate_expired";
    case AlertDescription::kCertificateUnknown: return "certificate_unknown";
    case AlertDescription::kIllegalParameter: return "illegal_parameter";
    case AlertDescription::kUnknownCa: return "unknown_ca";
    case AlertDescription::kAccessDenied: return "access_denied";
    case AlertDescription::kDecodeError: return "decode_error";
    case AlertDescription::kDecryptError: return "decrypt_error";
    case AlertDescription::kProtocolVersion: return "protocol_version";
    case AlertDescription::kInsufficientSecurity: return "insufficient_security";
    case AlertDescription::kInternalError: return "internal_error";
    case AlertDescription::kInappropriateFallback: return "inappropriate_fallback";
    case AlertDescription::kUserCanceled: return "user_canceled";
    case AlertDescription::kMissingExtension: return "missing_extension";
    case AlertDescription::kUnsupportedExtension: return "unsupported_extension";
    case AlertDescription::kUnrecognizedName: return "unrecognized_name";
    case AlertDescription::kBadCertificateStatusResponse: return "bad_certificate_status_response";
    case AlertDescription::kUnknownPskIdentity: return "unknown_psk_identity";
    case AlertDescription::kCertificateRequired: return "certificate_required";
    case AlertDescription::kNoApplicationProtocol: return "no_application_protocol";
  }
  // Reached for a code without an enumerator. The enum has a fixed std::uint8_t base, so a cast
  // from any byte gives a valid value that may match no case: 1, for example, falls through the
  // switch and ends here.
  return "unknown alert";
}

}  // namespace orvane::tls
