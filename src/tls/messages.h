// Handshake message codecs (RFC 8446 §4, RFC 8879 CompressedCertificate): pure functions over spans.
// Parsers take a message body (without the 4-byte handshake header) and check every length.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tls/types.h"

namespace orvane::tls {

// Largest handshake message we accept; certificate chains of real sites stay far below it.
inline constexpr std::size_t kMaxHandshakeMessage = 1 << 18;

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

struct KeyShareEntry {
  std::uint16_t group = 0;
  Bytes key;
};

using Random = std::array<std::uint8_t, 32>;

// The fixed random of a HelloRetryRequest, SHA-256("HelloRetryRequest") (RFC 8446 §4.1.3).
extern const Random kHelloRetryRandom;

struct ClientHello {
  std::uint16_t legacyVersion = kTls12;
  Random random{};
  Bytes sessionId;
  std::vector<std::uint16_t> cipherSuites;
  Bytes compressionMethods{0};
  std::vector<Extension> extensions;

  const Extension* Find(std::uint16_t type) const;
  Extension* Find(std::uint16_t type);
};

struct ServerHello {
  std::uint16_t legacyVersion = kTls12;
  Random random{};
  Bytes sessionIdEcho;
  std::uint16_t cipherSuite = 0;
  std::uint8_t compressionMethod = 0;
  std::vector<Extension> extensions;

  bool IsHelloRetryRequest() const { return random == kHelloRetryRandom; }
  const Extension* Find(std::uint16_t type) const;
};

struct CertificateEntry {
  Bytes data;  // DER X.509
  std::vector<Extension> extensions;
};

struct Certificate {
  Bytes requestContext;
  std::vector<CertificateEntry> entries;
};

struct CompressedCertificate {
  std::uint16_t algorithm = 0;
  std::uint32_t uncompressedLength = 0;
  Bytes compressed;
};

struct CertificateRequest {
  Bytes requestContext;
  std::vector<Extension> extensions;
};

struct CertificateVerify {
  std::uint16_t scheme = 0;
  Bytes signature;
};

struct Alert {
  AlertLevel level = AlertLevel::kFatal;
  AlertDescription description = AlertDescription::kCloseNotify;
};

// One complete handshake message cut from a byte stream.
struct HandshakeMessage {
  HandshakeType type;
  ByteSpan body;  // without the header
  ByteSpan raw;   // header + body, as it enters the transcript
};

// Cuts the first message from `buf`: nullopt when more bytes are needed; an error when the
// declared length exceeds kMaxHandshakeMessage.
Result<std::optional<HandshakeMessage>> NextHandshakeMessage(ByteSpan buf);
// Header + body.
Bytes WrapHandshake(HandshakeType type, ByteSpan body);

Result<ClientHello> ParseClientHello(ByteSpan body);
Bytes SerializeClientHello(const ClientHello& ch);  // whole message with header
Result<ServerHello> ParseServerHello(ByteSpan body);
Bytes SerializeServerHello(const ServerHello& sh);
Result<std::vector<Extension>> ParseEncryptedExtensions(ByteSpan body);
Bytes SerializeEncryptedExtensions(const std::vector<Extension>& exts);
Result<Certificate> ParseCertificate(ByteSpan body);
Bytes SerializeCertificate(const Certificate& c);
Result<CompressedCertificate> ParseCompressedCertificate(ByteSpan body);
Bytes SerializeCompressedCertificate(const CompressedCertificate& c);
Result<CertificateRequest> ParseCertificateRequest(ByteSpan body);
Bytes SerializeCertificateRequest(const CertificateRequest& c);
Result<CertificateVerify> ParseCertificateVerify(ByteSpan body);
Bytes SerializeCertificateVerify(const CertificateVerify& cv);
Bytes SerializeFinished(ByteSpan verifyData);
// Returns request_update (0 or 1).
Result<std::uint8_t> ParseKeyUpdate(ByteSpan body);
Bytes SerializeKeyUpdate(bool requestUpdate);
// Checks the structure only; tickets are never used (no resumption).
Status ParseNewSessionTicket(ByteSpan body);
Result<Alert> ParseAlert(ByteSpan body);

// Extension bodies.
Result<std::vector<Extension>> ParseExtensions(WireReader& r);
void SerializeExtensions(WireWriter& w, const std::vector<Extension>& exts);
Result<std::vector<std::uint16_t>> ParseU16List8(ByteSpan data);   // supported_versions (CH)
Result<std::vector<std::uint16_t>> ParseU16List16(ByteSpan data);  // groups, sigalgs, suites
Bytes SerializeU16List8(const std::vector<std::uint16_t>& v);
Bytes SerializeU16List16(const std::vector<std::uint16_t>& v);
Result<std::vector<KeyShareEntry>> ParseClientKeyShares(ByteSpan data);
Bytes SerializeClientKeyShares(const std::vector<KeyShareEntry>& shares);
Result<KeyShareEntry> ParseServerKeyShare(ByteSpan data);
Bytes SerializeServerKeyShare(const KeyShareEntry& share);
Result<std::vector<std::string>> ParseProtocolList(ByteSpan data);  // ALPN / ALPS bodies
Bytes SerializeProtocolList(const std::vector<std::string>& protos);
Result<std::string> ParseServerName(ByteSpan data);
Bytes SerializeServerName(const std::string& host);
Result<std::uint16_t> ParseU16(ByteSpan data);  // selected version / group, record_size_limit

}  // namespace orvane::tls
