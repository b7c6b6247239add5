// TLS 1.3 key schedule.
#include "tls/key_schedule.h"

#include <cstdlib>

#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "tls/wire.h"

namespace orvane::tls {
namespace {

const CipherSuiteInfo kSuites[] = {
    {suite::kAes128GcmSha256, crypto::AeadAlg::kAes128Gcm, crypto::HashAlg::kSha256, 16,
     "TLS_AES_128_GCM_SHA256"},
    {suite::kAes256GcmSha384, crypto::AeadAlg::kAes256Gcm, crypto::HashAlg::kSha384, 32,
     "TLS_AES_256_GCM_SHA384"},
    {suite::kChaCha20Poly1305Sha256, crypto::AeadAlg::kChaCha20Poly1305, crypto::HashAlg::kSha256, 32,
     "TLS_CHACHA20_POLY1305_SHA256"},
};

void wipe(Bytes& b) {
  crypto::SecureZero(b);
  b.clear();
}

}  // namespace

const CipherSuiteInfo* FindCipherSuite(std::uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes HkdfExpandLabel(crypto::HashAlg hash, ByteSpan secret, std::string_view label, ByteSpan context,
                      std::size_t length) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + Label; opaque context<0..255>; }
  WireWriter w;
  w.U16(static_cast<std::uint16_t>(length));
  auto m = w.Open(1);
  w.Raw(crypto::AsBytes("tls13 "));
  w.Raw(crypto::AsBytes(label));
  w.Close(m);
  w.Vec8(context);
  auto out = crypto::HkdfExpand(hash, secret, w.bytes(), length);
  if (!out) std::abort();  // lengths here are fixed by the protocol, far below 255 * HashLen
  return std::move(*out);
}

Bytes DeriveSecret(crypto::HashAlg hash, ByteSpan secret, std::string_view label, ByteSpan transcriptHash) {
  return HkdfExpandLabel(hash, secret, label, transcriptHash, crypto::DigestSize(hash));
}

TrafficKeys DeriveTrafficKeys(const CipherSuiteInfo& suite, ByteSpan trafficSecret) {
  return TrafficKeys{HkdfExpandLabel(suite.hash, trafficSecret, "key", {}, suite.keyLength),
                     HkdfExpandLabel(suite.hash, trafficSecret, "iv", {}, crypto::kAeadNonceSize)};
}

Bytes NextTrafficSecret(crypto::HashAlg hash, ByteSpan trafficSecret) {
  return HkdfExpandLabel(hash, trafficSecret, "traffic upd", {}, crypto::DigestSize(hash));
}

Bytes FinishedVerifyData(crypto::HashAlg hash, ByteSpan baseSecret, ByteSpan transcriptHash) {
  Bytes finishedKey = HkdfExpandLabel(hash, baseSecret, "finished", {}, crypto::DigestSize(hash));
  Bytes out = crypto::Hmac(hash, finishedKey, transcriptHash);
  crypto::SecureZero(finishedKey);
  return out;
}

KeySchedule::KeySchedule(crypto::HashAlg hash) : hash_(hash) {}

KeySchedule::~KeySchedule() {
  for (Bytes* b : {&early_, &derivedHs_, &handshake_, &clientHs_, &serverHs_, &derivedMaster_, &master_,
                   &clientApp_, &serverApp_, &exporter_})
    wipe(*b);
}

void KeySchedule::DeriveHandshakeSecrets(ByteSpan sharedSecret, ByteSpan helloHash) {
  const std::size_t n = crypto::DigestSize(hash_);
  Bytes zeros(n, 0);
  Bytes emptyHash = crypto::Hash(hash_, {});
  // Without a PSK both the salt and the input keying material of Early Secret are zeros.
  early_ = crypto::HkdfExtract(hash_, zeros, zeros);
  derivedHs_ = DeriveSecret(hash_, early_, "derived", emptyHash);
  handshake_ = crypto::HkdfExtract(hash_, derivedHs_, sharedSecret);
  clientHs_ = DeriveSecret(hash_, handshake_, "c hs traffic", helloHash);
  serverHs_ = DeriveSecret(hash_, handshake_, "s hs traffic", helloHash);
  derivedMaster_ = DeriveSecret(hash_, handshake_, "derived", emptyHash);
  master_ = crypto::HkdfExtract(hash_, derivedMaster_, zeros);
}

void KeySchedule::DeriveApplicationSecrets(ByteSpan serverFinishedHash) {
  clientApp_ = DeriveSecret(hash_, master_, "c ap traffic", serverFinishedHash);
  serverApp_ = DeriveSecret(hash_, master_, "s ap traffic", serverFinishedHash);
  exporter_ = DeriveSecret(hash_, master_, "exp master", serverFinishedHash);
}

}  // namespace orvane::tls
