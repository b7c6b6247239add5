// The server's handshake states. This side serves the local test world (tunnel servers, loopback
// peers); it offers no resumption, no early data and no client authentication.
#include <algorithm>

#include "crypto/bytes.h"
#include "crypto/random.h"
#include "tls/cert_compression.h"
#include "tls/connection.h"

namespace orvane::tls {
namespace {

// Runs the server side of the handshake in two steps. The first reads a ClientHello, picks the
// suite, group and credentials, and writes everything from ServerHello to the server's Finished;
// the second verifies the client's Finished and connects. When the client sent no usable key
// share, the first step writes a HelloRetryRequest instead and runs again for the second hello,
// held to the choices already made. Secrets, signature and Finished each cover the transcript up
// to a certain message, so the order of writes, hashes and key changes must stay as it is.
Error illegal(const char* what) { return MakeError(AlertDescription::kIllegalParameter, what); }

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::unique_ptr<Connection> Connection::Server(ServerConfig config) {
  std::unique_ptr<Connection> c(new Connection(false));
  c->serverConfig_ = std::move(config);
  // The default credentials. Either hello callback may replace them, so a missing chain is
  // reported only once a ClientHello is handled.
  c->creds_ = c->serverConfig_.credentials;
  return c;
}

Connection::Step Connection::serverReadClientHello() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type != HandshakeType::kClientHello)
    return fail(MakeError(AlertDescription::kUnexpectedMessage, "expected ClientHello"));
  auto parsed = ParseClientHello(m->body);
  if (!parsed) return fail(parsed.error());
  const ClientHello& ch = *parsed;
  const bool second = state_ == HandshakeState::kServerReadSecondClientHello;

  const Extension* sv = ch.Find(ext::kSupportedVersions);
  // A missing extension becomes an empty list, so a client without it gets protocol_version from
  // the check below.
  auto versions = sv ? ParseU16List8(sv->data) : Result<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{});
  if (!versions) return fail(versions.error());
  if (!contains(*versions, kTls13))
    return fail(MakeError(AlertDescription::kProtocolVersion, "client does not offer TLS 1.3"));
  if (ch.compressionMethods != Bytes{0}) return fail(illegal("compression methods other than null"));
  if (second && (ch.random != firstHello_.random || ch.sessionId != firstHello_.sessionId))
    return fail(illegal("second ClientHello changed"));

  if (!second) {
    clientRandom_ = ch.random;
    // A client that sends a session id is using middlebox compatibility mode and gets a
    // change_cipher_spec record from us.
    compat_ = !ch.sessionId.empty();
    // Runs for the first hello only, before the suite is chosen, and can refuse the connection or
    // pick the credentials.
    if (serverConfig_.onClientHello) {
      auto c = serverConfig_.onClientHello(ch, m->raw);
      if (!c) return fail(c.error());
      creds_ = *c;
    }
    if (!creds_ || creds_->chain.empty())
      return fail(MakeError(AlertDescription::kInternalError, "server has no certificate"));
    // Our order decides and the first match stays: with A, B configured and B, A offered, A is
    // taken.
    for (auto s : serverConfig_.cipherSuites)
      if (!suite_ && contains(ch.cipherSuites, s) && FindCipherSuite(s)) suite_ = FindCipherSuite(s);
    if (!suite_) return fail(MakeError(AlertDescription::kHandshakeFailure, "no cipher suite in common"));
  } else if (!contains(ch.cipherSuites, suite_->id)) {
    // The transcript hash was started with this suite at the retry, so the suite can no longer
    // change.
    return fail(illegal("second ClientHello dropped the cipher suite"));
  }

  const Extension* ksExt = ch.Find(ext::kKeyShare);
  const Extension* sgExt = ch.Find(ext::kSupportedGroups);
  if (!ksExt || !sgExt) return fail(MakeError(AlertDescription::kMissingExtension, "no key_share or supported_groups"));
  auto shares = ParseClientKeyShares(ksExt->data);
  if (!shares) return fail(shares.error());
  auto groups = ParseU16List16(sgExt->data);
  if (!groups) return fail(groups.error());

  // Our group order decides, but only among shares actually sent. If we prefer X to Y and the
  // client supports both but sent a share only for Y, Y is used and no retry is made. The share's
  // group must also be listed in supported_groups.
  const KeyShareEntry* chosen = nullptr;
  for (auto g : serverConfig_.groups)
    for (const auto& s : *shares)
      if (!chosen && s.group == g && contains(*groups, g)) chosen = &s;
  // A second hello must carry a share for the group we named, so the retry branch below cannot run
  // twice.
  if (second && (!chosen || chosen->group != group_)) return fail(illegal("second ClientHello without the share asked for"));

  // Copied now because onServerHello runs only after the message has been consumed.
  Bytes clientHelloRaw;
  if (serverConfig_.onServerHello) clientHelloRaw.assign(m->raw.begin(), m->raw.end());
  addTranscript(m->raw);
  consumeMessage(*m);
  allowCcs_ = true;

  if (!chosen) {
    std::uint16_t retry = 0;
    // Picks the group we like best that the client supports and for which we can do a key
    // exchange.
    for (auto g : serverConfig_.groups)
      if (!retry && contains(*groups, g) && KeyShareGroupSupported(g)) retry = g;
    if (!retry) return fail(MakeError(AlertDescription::kHandshakeFailure, "no key exchange group in common"));
    group_ = retry;
    retried_ = true;
    firstHello_ = ch;
    startTranscript(*suite_);
    // After a retry, TLS 1.3 has the first ClientHello enter the transcript only as a message_hash
    // message holding its hash, 4 + 32 bytes with SHA-256. This must be in place before the
    // HelloRetryRequest is written.
    Bytes ch1Hash = transcript_->Final();
    transcript_->Update(WrapHandshake(HandshakeType::kMessageHash, ch1Hash));
    ServerHello hrr;
    hrr.random = kHelloRetryRandom;
    hrr.sessionIdEcho = ch.sessionId;
    hrr.cipherSuite = suite_->id;
    hrr.extensions.push_back(Extension{ext::kSupportedVersions, {0x03, 0x04}});
    // In a HelloRetryRequest this extension holds just the two-byte group with no key: group
    // 0x001d becomes 00 1d.
    hrr.extensions.push_back(Extension{ext::kKeyShare, {static_cast<std::uint8_t>(retry >> 8),
                                                        static_cast<std::uint8_t>(retry)}});
    writeHandshake(SerializeServerHello(hrr));
    if (compat_) {
      RecordLayer::WriteChangeCipherSpec(out_);
      ccsSent_ = true;
    }
    state_ = HandshakeState::kServerReadSecondClientHello;
    return Step::kNext;
  }

  auto kx = ServerExchange(chosen->group, chosen->key, serverConfig_.x25519 ? &*serverConfig_.x25519 : nullptr);
  // The configured key serves one exchange only. It is passed by pointer, so it is wiped after the
  // call, and before the result is checked so that a failure clears it too.
  if (serverConfig_.x25519) crypto::SecureZero(serverConfig_.x25519->privateKey);
  serverConfig_.x25519.reset();
  if (!kx) return fail(kx.error());
  group_ = chosen->group;

  // ServerHello.
  ServerHello sh;
  if (!crypto::RandomBytes(sh.random)) return fail(MakeError(AlertDescription::kInternalError, "no randomness"));
  sh.sessionIdEcho = ch.sessionId;
  sh.cipherSuite = suite_->id;
  sh.extensions.push_back(Extension{ext::kSupportedVersions, {0x03, 0x04}});
  sh.extensions.push_back(Extension{ext::kKeyShare, SerializeServerKeyShare(KeyShareEntry{group_, kx->serverShare})});
  // After a retry the transcript already holds the message_hash and HelloRetryRequest and must not
  // be started again.
  if (!transcript_) startTranscript(*suite_);
  Bytes serverHelloRaw = SerializeServerHello(sh);
  writeHandshake(serverHelloRaw);
  // Runs with the exact bytes of both hellos, so the certificate can depend on them. It may
  // replace the credentials, hence the repeated check.
  if (serverConfig_.onServerHello) {
    auto c = serverConfig_.onServerHello(clientHelloRaw, serverHelloRaw);
    if (!c) return fail(c.error());
    creds_ = *c;
    if (!creds_ || creds_->chain.empty())
      return fail(MakeError(AlertDescription::kInternalError, "server has no certificate"));
  }
  if (compat_ && !ccsSent_) {
    RecordLayer::WriteChangeCipherSpec(out_);
    ccsSent_ = true;
  }
  keys_ = std::make_unique<KeySchedule>(suite_->hash);
  // The hash must end at ServerHello, so this comes before EncryptedExtensions is written.
  keys_->DeriveHandshakeSecrets(kx->sharedSecret, transcriptHash());
  crypto::SecureZero(kx->sharedSecret);
  // Set only now because ServerHello has to go out unprotected, while all later messages of this
  // flight are encrypted.
  records_.SetWriteProtection(*suite_, keys_->serverHandshakeTrafficSecret());
  records_.SetReadProtection(*suite_, keys_->clientHandshakeTrafficSecret());
  observe("CLIENT_HANDSHAKE_TRAFFIC_SECRET", keys_->clientHandshakeTrafficSecret());
  observe("SERVER_HANDSHAKE_TRAFFIC_SECRET", keys_->serverHandshakeTrafficSecret());

  // EncryptedExtensions.
  std::vector<Extension> ee;
  if (const Extension* alpn = ch.Find(ext::kAlpn); alpn && !serverConfig_.alpn.empty()) {
    auto offered = ParseProtocolList(alpn->data);
    if (!offered) return fail(offered.error());
    // Our order decides here too. If the client sends no ALPN or we have none configured, the
    // handshake goes on without a protocol; only two lists with nothing in common are an error.
    for (const auto& p : serverConfig_.alpn)
      if (alpn_.empty() && std::find(offered->begin(), offered->end(), p) != offered->end()) alpn_ = p;
    if (alpn_.empty()) return fail(MakeError(AlertDescription::kNoApplicationProtocol, "no protocol in common"));
    ee.push_back(Extension{ext::kAlpn, SerializeProtocolList({alpn_})});
  }
  if (const Extension* rsl = ch.Find(ext::kRecordSizeLimit)) {
    auto v = ParseU16(rsl->data);
    if (!v) return fail(v.error());
    if (*v < 64) return fail(illegal("record_size_limit below 64"));
    // Takes effect before the certificate is written, so the rest of this flight already keeps to
    // the peer's limit. Our own limit is announced and enforced only if the client sent the
    // extension.
    records_.SetPeerRecordSizeLimit(*v);
    if (serverConfig_.recordSizeLimit) {
      ee.push_back(Extension{ext::kRecordSizeLimit, {static_cast<std::uint8_t>(serverConfig_.recordSizeLimit >> 8),
                                                     static_cast<std::uint8_t>(serverConfig_.recordSizeLimit)}});
      records_.SetOwnRecordSizeLimit(serverConfig_.recordSizeLimit);
    }
  }
  writeHandshake(SerializeEncryptedExtensions(ee));

  // Certificate, compressed when the client offers our algorithm (RFC 8879).
  Certificate cert;
  for (const auto& d : creds_->chain) cert.entries.push_back(CertificateEntry{d, {}});
  Bytes certMsg = SerializeCertificate(cert);
  bool compressed = false;
  if (const Extension* cc = ch.Find(ext::kCompressCertificate); cc && serverConfig_.certCompression) {
    WireReader r(cc->data);
    ByteSpan algs;
    bool offered = false;
    // A list that cannot be read counts as no offer, and the certificate then goes out
    // uncompressed.
    if (r.Vec8(algs))
      for (std::size_t i = 0; i + 1 < algs.size(); i += 2)
        offered |= (algs[i] << 8 | algs[i + 1]) == serverConfig_.certCompression;
    if (offered) {
      // Skips the 4-byte handshake header: only the Certificate body is compressed, and the
      // declared uncompressed length is that of the body.
      ByteSpan body = ByteSpan(certMsg).subspan(4);
      auto z = CompressCertificate(serverConfig_.certCompression, body);
      if (!z) return fail(z.error());
      writeHandshake(SerializeCompressedCertificate(CompressedCertificate{
          serverConfig_.certCompression, static_cast<std::uint32_t>(body.size()), std::move(*z)}));
      compressed = true;
    }
  }
  if (!compressed) writeHandshake(certMsg);

  // CertificateVerify with the credentials' key.
  auto scheme = SchemeForKey(creds_->key);
  if (!scheme) return fail(MakeError(AlertDescription::kInternalError, "unsupported server key"));
  // The signature covers the transcript up to the certificate message in the form it was sent,
  // compressed or not, so it is made after that write.
  auto sig = Sign(creds_->key, *scheme, CertificateVerifyInput(true, transcriptHash()));
  if (!sig) return fail(sig.error());
  writeHandshake(SerializeCertificateVerify(CertificateVerify{*scheme, std::move(*sig)}));

  writeHandshake(SerializeFinished(
      FinishedVerifyData(suite_->hash, keys_->serverHandshakeTrafficSecret(), transcriptHash())));
  // Application secrets cover the transcript through the server's Finished, so they are derived
  // after it is written and before the client's Finished is added.
  keys_->DeriveApplicationSecrets(transcriptHash());
  // Only writing moves to application keys here. Reading stays on the handshake keys, under which
  // the client's Finished arrives.
  records_.SetWriteProtection(*suite_, keys_->serverApplicationTrafficSecret());
  observe("CLIENT_TRAFFIC_SECRET_0", keys_->clientApplicationTrafficSecret());
  observe("SERVER_TRAFFIC_SECRET_0", keys_->serverApplicationTrafficSecret());
  observe("EXPORTER_SECRET", keys_->exporterMasterSecret());
  // The client's next message belongs under the handshake keys, so bytes left over from the
  // plaintext hello are refused.
  if (hsPos_ != hsIn_.size())
    return fail(MakeError(AlertDescription::kUnexpectedMessage, "handshake data after ClientHello"));
  state_ = HandshakeState::kServerReadFinished;
  return Step::kNext;
}

Connection::Step Connection::serverReadFinished() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type != HandshakeType::kFinished)
    return fail(MakeError(AlertDescription::kUnexpectedMessage, "expected client Finished"));
  // Computed before the client's Finished joins the transcript, since its MAC covers only the
  // messages before it.
  Bytes expected = FinishedVerifyData(suite_->hash, keys_->clientHandshakeTrafficSecret(), transcriptHash());
  if (!crypto::ConstantTimeEqual(expected, m->body))
    return fail(MakeError(AlertDescription::kDecryptError, "client Finished does not verify"));
  addTranscript(m->raw);
  consumeMessage(*m);
  // Handshake bytes left here came under the old keys and must not be carried across the key
  // change below.
  if (hsPos_ != hsIn_.size()) return fail(MakeError(AlertDescription::kUnexpectedMessage, "data after Finished"));
  // Client application data becomes readable only after its Finished has verified.
  records_.SetReadProtection(*suite_, keys_->clientApplicationTrafficSecret());
  state_ = HandshakeState::kConnected;
  // Comes last because the read keys above are still taken from keys_.
  releaseHandshakeState();
  return Step::kNext;
}

}  // namespace orvane::tls
