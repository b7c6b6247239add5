// TLS 1.3 key schedule (RFC 8446 §7.1-7.3) without PSK: secrets, traffic keys, Finished, KeyUpdate.
#pragma once

#include <string_view>

#include "crypto/aead.h"
#include "crypto/sha.h"
#include "tls/types.h"

namespace orvane::tls {

struct CipherSuiteInfo {
  std::uint16_t id;
  crypto::AeadAlg aead;
  crypto::HashAlg hash;
  std::size_t keyLength;
  const char* name;
};

// nullptr for suites this engine does not implement.
const CipherSuiteInfo* FindCipherSuite(std::uint16_t id);

// HKDF-Expand-Label and Derive-Secret (RFC 8446 §7.1); labels are given without the "tls13 " prefix.
Bytes HkdfExpandLabel(crypto::HashAlg hash, ByteSpan secret, std::string_view label, ByteSpan context,
                      std::size_t length);
Bytes DeriveSecret(crypto::HashAlg hash, ByteSpan secret, std::string_view label, ByteSpan transcriptHash);

struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
TrafficKeys DeriveTrafficKeys(const CipherSuiteInfo& suite, ByteSpan trafficSecret);
// application_traffic_secret_N+1 (RFC 8446 §7.2).
Bytes NextTrafficSecret(crypto::HashAlg hash, ByteSpan trafficSecret);
// verify_data = HMAC(finished_key, transcript hash) (RFC 8446 §4.4.4).
Bytes FinishedVerifyData(crypto::HashAlg hash, ByteSpan baseSecret, ByteSpan transcriptHash);

// The secrets of one (EC)DHE handshake. Every value is kept so tests can compare each step.
class KeySchedule {
 public:
  explicit KeySchedule(crypto::HashAlg hash);
  ~KeySchedule();
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  crypto::HashAlg hash() const { return hash_; }
  // After ServerHello: `helloHash` = Transcript-Hash(ClientHello..ServerHello).
  void DeriveHandshakeSecrets(ByteSpan sharedSecret, ByteSpan helloHash);
  // After the server Finished: `hash` = Transcript-Hash(ClientHello..server Finished).
  void DeriveApplicationSecrets(ByteSpan serverFinishedHash);

  const Bytes& earlySecret() const { return early_; }
  const Bytes& derivedForHandshake() const { return derivedHs_; }
  const Bytes& handshakeSecret() const { return handshake_; }
  const Bytes& clientHandshakeTrafficSecret() const { return clientHs_; }
  const Bytes& serverHandshakeTrafficSecret() const { return serverHs_; }
  const Bytes& derivedForMaster() const { return derivedMaster_; }
  const Bytes& masterSecret() const { return master_; }
  const Bytes& clientApplicationTrafficSecret() const { return clientApp_; }
  const Bytes& serverApplicationTrafficSecret() const { return serverApp_; }
  const Bytes& exporterMasterSecret() const { return exporter_; }

 private:
  crypto::HashAlg hash_;
  Bytes early_, derivedHs_, handshake_, clientHs_, serverHs_, derivedMaster_, master_;
  Bytes clientApp_, serverApp_, exporter_;
};

}  // namespace orvane::tls
