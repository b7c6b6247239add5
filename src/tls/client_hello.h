// The ClientHello as an object its owner can build, read and change before it is sent: the parsed
// fields, the serialized bytes that go on the wire, and the private key of every key share.
#pragma once

#include <string>
#include <vector>

#include "tls/key_share.h"
#include "tls/messages.h"

namespace orvane::tls {

class ClientHelloState {
 public:
  ClientHello hello;
  std::vector<KeySharePrivate> keyShares;

  // The bytes sent (handshake header included). Serialize() rebuilds them from `hello`; a caller may
  // also patch them directly (for example the session id at SessionIdOffset()); the engine parses
  // what is sent, so the wire bytes are the single truth.
  Bytes raw;
  void Serialize() { raw = SerializeClientHello(hello); }

  // Offset of the session id inside `raw`: 4 (header) + 2 (version) + 32 (random) + 1 (length).
  static constexpr std::size_t SessionIdOffset() { return 39; }
  // Replaces the session id in both forms; the length must stay the same.
  bool SetSessionId(ByteSpan id);
  // The key share of `group`, or nullptr.
  const KeySharePrivate* FindKeyShare(std::uint16_t group) const;
};

// Options of the plain hello this engine offers on its own (the browser fingerprints build theirs).
struct PlainHelloOptions {
  std::string serverName;  // omitted when empty or an IP literal
  std::vector<std::string> alpn;
  std::vector<std::string> alps;  // protocols offered ALPS (new code point)
  std::vector<std::uint16_t> cipherSuites{suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                          suite::kChaCha20Poly1305Sha256};
  std::vector<std::uint16_t> groups{group::kX25519, group::kSecp256r1};  // supported_groups
  std::vector<std::uint16_t> keyShareGroups{group::kX25519};              // shares sent up front
  std::vector<std::uint16_t> signatureAlgorithms{
      sigscheme::kEcdsaSecp256r1Sha256, sigscheme::kRsaPssRsaeSha256, sigscheme::kRsaPssRsaeSha384,
      sigscheme::kRsaPssRsaeSha512,     sigscheme::kEcdsaSecp384r1Sha384, sigscheme::kEd25519};
  std::vector<std::uint16_t> certCompression;  // RFC 8879 algorithms offered
  std::uint16_t recordSizeLimit = 0;           // RFC 8449; 0 = not offered
  bool compatibilitySessionId = true;          // 32 random bytes (RFC 8446 §D.4)
};
Result<ClientHelloState> BuildPlainClientHello(const PlainHelloOptions& options);

}  // namespace orvane::tls
