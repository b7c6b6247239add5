// The client's handshake states (RFC 8446 §2, §4): one step function per state.
#include <algorithm>

#include "crypto/bytes.h"
#include "tls/cert_compression.h"
#include "tls/connection.h"

namespace orvane::tls {
namespace {

// Drives the client side of a TLS 1.3 handshake, one message per step, from sending the
// ClientHello to installing application keys. Each step fetches a message, checks it against what
// was really sent, adds it to the transcript, consumes it and names the next state; a missing
// message leaves the state as it is so the step can run again. A HelloRetryRequest loops once back
// to reading a ServerHello with a rebuilt hello. The order of transcript updates and key changes
// matters throughout, because signatures, Finished values and secrets all depend on the transcript
// hash at that moment.
Error illegal(const char* what) { return MakeError(AlertDescription::kIllegalParameter, what); }
Error unexpected(const char* what) { return MakeError(AlertDescription::kUnexpectedMessage, what); }

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A missing extension and one that does not parse both give an empty list, so callers treat either
// as nothing offered.
std::vector<std::uint16_t> u16ListOf(const ClientHello& ch, std::uint16_t type) {
  const Extension* e = ch.Find(type);
  if (!e) return {};
  auto l = ParseU16List16(e->data);
  return l ? *l : std::vector<std::uint16_t>{};
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Client(ClientConfig config, ClientHelloState hello) {
  std::unique_ptr<Connection> c(new Connection(true));
  c->clientConfig_ = std::move(config);
  c->hello_ = std::make_unique<ClientHelloState>(std::move(hello));
  // With no server bytes to read yet, this gets as far as writing the ClientHello; an error at
  // this point concerns the local hello.
  c->runHandshake();
  if (c->error_) return *c->error_;
  return c;
}

Connection::Step Connection::clientStart() {
  // The wire bytes are the truth: parse what is about to be sent.
  const Bytes& raw = hello_->raw;
  // The 4 bytes are the handshake header, a type and a 3-byte length, which ParseClientHello does
  // not take.
  if (raw.size() < 4 || raw[0] != static_cast<std::uint8_t>(HandshakeType::kClientHello))
    return fail(MakeError(AlertDescription::kInternalError, "ClientHello bytes are not a ClientHello"));
  auto parsed = ParseClientHello(ByteSpan(raw).subspan(4));
  if (!parsed) return fail(MakeError(AlertDescription::kInternalError, "ClientHello bytes do not parse"));
  // Later steps compare the server's choices with this parsed copy, not with the structure the
  // hello was built from.
  sent_ = std::move(*parsed);
  clientRandom_ = sent_.random;
  compat_ = !sent_.sessionId.empty();
  // TLS 1.3 lets the first ClientHello's record carry 0x0301 for old middleboxes; the version goes
  // back to TLS 1.2 straight after it is written, before any other record.
  records_.SetInitialRecordVersion(0x0301);
  writeHandshake(raw);
  records_.SetInitialRecordVersion(kTls12);
  state_ = HandshakeState::kClientReadServerHello;
  return Step::kNext;
}

Connection::Step Connection::clientReadServerHello() {
  // Tells apart the two reasons for getting no message: an error, which is passed on, and too few
  // bytes, which leaves state_ alone so this step runs again.
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type != HandshakeType::kServerHello) return fail(unexpected("expected ServerHello"));
  auto sh = ParseServerHello(m->body);
  if (!sh) return fail(sh.error());
  // RFC 8446 §4.1.3-4.1.4: the checks common to ServerHello and HelloRetryRequest.
  if (sh->legacyVersion != kTls12) return fail(MakeError(AlertDescription::kProtocolVersion, "bad legacy_version"));
  const Extension* sv = sh->Find(ext::kSupportedVersions);
  if (!sv) return fail(MakeError(AlertDescription::kProtocolVersion, "server does not speak TLS 1.3"));
  auto ver = ParseU16(sv->data);
  if (!ver) return fail(ver.error());
  if (*ver != kTls13) return fail(illegal("server selected a version we did not offer"));
  if (sh->sessionIdEcho != sent_.sessionId) return fail(illegal("session id not echoed"));
  if (sh->compressionMethod != 0) return fail(illegal("compression selected"));
  // The suite must be both in the hello and implemented here, since a hello may list suites that
  // this code cannot run.
  if (!contains(sent_.cipherSuites, sh->cipherSuite) || !FindCipherSuite(sh->cipherSuite))
    return fail(illegal("server selected a cipher suite we did not offer"));
  // suite_ is already set only when a HelloRetryRequest came first, and the ServerHello must then
  // repeat that choice.
  if (suite_ && suite_->id != sh->cipherSuite) return fail(illegal("cipher suite changed after HelloRetryRequest"));
  for (const auto& e : sh->extensions) {
    if (e.type != ext::kKeyShare && e.type != ext::kSupportedVersions && e.type != ext::kCookie &&
        e.type != ext::kPreSharedKey)
      return fail(MakeError(AlertDescription::kUnsupportedExtension, "unexpected ServerHello extension"));
    // A cookie is exempt because a HelloRetryRequest may bring one unasked; a plain ServerHello
    // that has one is refused further down.
    if (!sent_.Find(e.type) && e.type != ext::kCookie)
      return fail(MakeError(AlertDescription::kUnsupportedExtension, "extension we did not offer"));
  }
  if (sh->Find(ext::kPreSharedKey)) return fail(illegal("pre_shared_key without an offer"));
  suite_ = FindCipherSuite(sh->cipherSuite);
  allowCcs_ = true;
  if (sh->IsHelloRetryRequest()) return clientHelloRetry(*sh, *m);
  if (sh->Find(ext::kCookie)) return fail(MakeError(AlertDescription::kUnsupportedExtension, "cookie in ServerHello"));

  const Extension* ks = sh->Find(ext::kKeyShare);
  if (!ks) return fail(MakeError(AlertDescription::kMissingExtension, "ServerHello without key_share"));
  auto share = ParseServerKeyShare(ks->data);
  if (!share) return fail(share.error());
  // After a retry that named a group the list holds just the new key, so an answer to one of the
  // first hello's shares fails here.
  const KeySharePrivate* own = hello_->FindKeyShare(share->group);
  if (!own) return fail(illegal("server answered a key share we did not send"));
  auto secret = own->Derive(share->key);
  if (!secret) return fail(secret.error());
  group_ = share->group;

  // After a retry the transcript already exists, beginning with the message_hash, and must not be
  // started afresh.
  if (!transcript_) startTranscript(*suite_);
  addTranscript(m->raw);
  serverHelloRaw_.assign(m->raw.begin(), m->raw.end());
  consumeMessage(*m);
  // Keys change right after ServerHello, so it has to end its record; leftover bytes would be
  // unencrypted data read as part of the encrypted flight.
  if (hsPos_ != hsIn_.size()) return fail(unexpected("handshake data after ServerHello in the same record"));
  keys_ = std::make_unique<KeySchedule>(suite_->hash);
  // The transcript must already cover the ServerHello, which is why it is added above before the
  // secrets are derived.
  keys_->DeriveHandshakeSecrets(*secret, transcriptHash());
  // The key schedule has taken in the shared secret by now, so this copy is wiped.
  crypto::SecureZero(*secret);
  records_.SetReadProtection(*suite_, keys_->serverHandshakeTrafficSecret());
  records_.SetWriteProtection(*suite_, keys_->clientHandshakeTrafficSecret());
  observe("CLIENT_HANDSHAKE_TRAFFIC_SECRET", keys_->clientHandshakeTrafficSecret());
  observe("SERVER_HANDSHAKE_TRAFFIC_SECRET", keys_->serverHandshakeTrafficSecret());
  state_ = HandshakeState::kClientReadEncryptedExtensions;
  return Step::kNext;
}

Connection::Step Connection::clientHelloRetry(const ServerHello& hrr, const HandshakeMessage& m) {
  // One retry is the limit; without it a server could keep the client going round between these
  // two states.
  if (retried_) return fail(unexpected("second HelloRetryRequest"));
  retried_ = true;
  const Extension* ks = hrr.Find(ext::kKeyShare);
  const Extension* cookie = hrr.Find(ext::kCookie);
  std::optional<std::uint16_t> selected;
  if (ks) {
    auto g = ParseU16(ks->data);
    if (!g) return fail(g.error());
    // RFC 8446 §4.2.8: a group we support, offered in supported_groups, and not already shared.
    if (!contains(u16ListOf(sent_, ext::kSupportedGroups), *g) || !KeyShareGroupSupported(*g) ||
        hello_->FindKeyShare(*g))
      return fail(illegal("HelloRetryRequest selected an unusable group"));
    selected = *g;
  }
  if (!selected && !cookie) return fail(illegal("HelloRetryRequest that would change nothing"));

  // RFC 8446 §4.4.1: the first ClientHello is replaced by message_hash in the transcript.
  startTranscript(*suite_);
  // Final gives the hash of the first ClientHello alone. With SHA-256 its 32 bytes, wrapped in a
  // 4-byte handshake header, become a 36-byte message that stands in for the whole hello.
  Bytes ch1Hash = transcript_->Final();
  Bytes mh = WrapHandshake(HandshakeType::kMessageHash, ch1Hash);
  transcript_->Update(mh);
  // The HelloRetryRequest itself follows the message_hash, and the second ClientHello comes after
  // both.
  addTranscript(m.raw);
  consumeMessage(m);

  ClientHelloState& st = *hello_;
  if (selected) {
    auto k = KeySharePrivate::Generate(*selected);
    if (!k) return fail(k.error());
    Extension* e = st.hello.Find(ext::kKeyShare);
    if (!e) return fail(MakeError(AlertDescription::kInternalError, "ClientHello without key_share"));
    // The new extension holds the requested group alone. The private keys are replaced to match,
    // so the key found for the ServerHello belongs to a share that was sent.
    e->data = SerializeClientKeyShares({KeyShareEntry{*selected, k->publicShare()}});
    st.keyShares.clear();
    st.keyShares.push_back(std::move(*k));
  }
  auto& exts = st.hello.extensions;
  // Early data may not be offered again after a retry, and an earlier cookie must not stand beside
  // the new one.
  exts.erase(std::remove_if(exts.begin(), exts.end(),
                            [](const Extension& e) { return e.type == ext::kEarlyData || e.type == ext::kCookie; }),
             exts.end());
  if (cookie) {
    // Keep pre_shared_key last (RFC 8446 §4.2.11) should a hello carry one.
    auto pos = std::find_if(exts.begin(), exts.end(), [](const Extension& e) { return e.type == ext::kPreSharedKey; });
    // Without a pre_shared_key pos is the end and the cookie is appended; with extensions A, B,
    // pre_shared_key the result is A, B, cookie, pre_shared_key.
    exts.insert(pos, *cookie);
  }
  // Serialized before the hook runs, so the hook is handed complete bytes that it can still
  // change.
  st.Serialize();
  if (clientConfig_.onHelloRetry) {
    HelloRetryInfo info{selected, cookie != nullptr, m.raw};
    if (auto hooked = clientConfig_.onHelloRetry(info, st); !hooked) return fail(hooked.error());
  }
  if (st.raw.size() < 4 || st.raw[0] != static_cast<std::uint8_t>(HandshakeType::kClientHello))
    return fail(MakeError(AlertDescription::kInternalError, "second ClientHello is not a ClientHello"));
  // Parsed again from the final bytes, since the hook may have altered them and the checks on the
  // next ServerHello rely on sent_.
  auto parsed = ParseClientHello(ByteSpan(st.raw).subspan(4));
  if (!parsed) return fail(MakeError(AlertDescription::kInternalError, "second ClientHello does not parse"));
  if (selected) {
    // A reshaped hello must still answer the server's request, with a key we hold.
    const Extension* sentShares = parsed->Find(ext::kKeyShare);
    const KeySharePrivate* own = st.FindKeyShare(*selected);
    bool offered = false;
    if (sentShares && own) {
      auto entries = ParseClientKeyShares(sentShares->data);
      if (entries) {
        // Group and public key must both match: the right group with another key would leave us
        // unable to derive the secret.
        for (const auto& e : *entries) offered = offered || (e.group == *selected && e.key == own->publicShare());
      }
    }
    if (!offered)
      return fail(MakeError(AlertDescription::kInternalError, "second ClientHello lost the requested key share"));
  }
  sent_ = std::move(*parsed);
  // In compatibility mode the ChangeCipherSpec goes out ahead of the second hello; the flag stops
  // clientReadFinished from writing another.
  if (compat_ && !ccsSent_) {
    RecordLayer::WriteChangeCipherSpec(out_);
    ccsSent_ = true;
  }
  writeHandshake(st.raw);
  state_ = HandshakeState::kClientReadServerHello;
  return Step::kNext;
}

Connection::Step Connection::clientReadEncryptedExtensions() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type != HandshakeType::kEncryptedExtensions) return fail(unexpected("expected EncryptedExtensions"));
  auto exts = ParseEncryptedExtensions(m->body);
  if (!exts) return fail(exts.error());
  for (const auto& e : *exts) {
    // A server may only answer extensions from the hello. This also guarantees that the Find for
    // ALPN below does not return null.
    if (!sent_.Find(e.type))
      return fail(MakeError(AlertDescription::kUnsupportedExtension, "extension we did not offer"));
    switch (e.type) {
      case ext::kAlpn: {
        auto l = ParseProtocolList(e.data);
        if (!l) return fail(l.error());
        auto offered = ParseProtocolList(sent_.Find(ext::kAlpn)->data);
        // The server must name exactly one protocol. If h2 and http/1.1 were offered, a reply of
        // h2 passes, while both together or a protocol not offered fails.
        if (l->size() != 1 || !offered || std::find(offered->begin(), offered->end(), (*l)[0]) == offered->end())
          return fail(illegal("server selected a protocol we did not offer"));
        alpn_ = (*l)[0];
        break;
      }
      case ext::kRecordSizeLimit: {
        auto v = ParseU16(e.data);
        if (!v) return fail(v.error());
        // 64 is the smallest value RFC 8449 permits, and a peer that sends less must be refused.
        if (*v < 64) return fail(illegal("record_size_limit below 64"));
        records_.SetPeerRecordSizeLimit(*v);
        break;
      }
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsOld:
        alpsNegotiated_ = true;
        break;
      // These belong in other messages, so they are refused here even though the hello carried
      // them.
      case ext::kKeyShare:
      case ext::kSupportedVersions:
      case ext::kPreSharedKey:
      case ext::kSignatureAlgorithms:
        return fail(illegal("extension not allowed in EncryptedExtensions"));
      default:
        break;
    }
  }
  // Tested after the loop because the server may list application settings before ALPN.
  if (alpsNegotiated_ && alpn_.empty()) return fail(illegal("application settings without ALPN"));
  // Our own record_size_limit holds once the server has seen it; it bounds what we accept.
  if (const Extension* rsl = sent_.Find(ext::kRecordSizeLimit)) {
    auto v = ParseU16(rsl->data);
    if (v && *v >= 64) records_.SetOwnRecordSizeLimit(*v);
  }
  addTranscript(m->raw);
  consumeMessage(*m);
  state_ = HandshakeState::kClientReadCertificateRequestOrCertificate;
  return Step::kNext;
}

Connection::Step Connection::clientReadCertificateRequestOrCertificate() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type == HandshakeType::kCertificateRequest) {
    auto cr = ParseCertificateRequest(m->body);
    if (!cr) return fail(cr.error());
    if (!cr->requestContext.empty()) return fail(illegal("CertificateRequest context in the handshake"));
    certRequested_ = true;
    addTranscript(m->raw);
    consumeMessage(*m);
  }
  // Any message other than a CertificateRequest is left unconsumed, so the next step fetches the
  // same one and judges its type.
  state_ = HandshakeState::kClientReadCertificate;
  return Step::kNext;
}

Connection::Step Connection::clientReadCertificate() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  // Declared out here because body may come to point into it and is still read after the branch
  // ends.
  Bytes plainBody;
  ByteSpan body = m->body;
  if (m->type == HandshakeType::kCompressedCertificate) {
    auto cc = ParseCompressedCertificate(m->body);
    if (!cc) return fail(cc.error());
    const Extension* offered = sent_.Find(ext::kCompressCertificate);
    bool ok = false;
    if (offered && !offered->data.empty()) {
      WireReader r(offered->data);
      ByteSpan algs;
      if (r.Vec8(algs))
        for (std::size_t i = 0; i + 1 < algs.size(); i += 2)
          ok |= (algs[i] << 8 | algs[i + 1]) == cc->algorithm;
    }
    if (!ok) return fail(illegal("certificate compressed with an algorithm we did not offer"));
    auto plain = DecompressCertificate(cc->algorithm, cc->compressed, cc->uncompressedLength);
    if (!plain) return fail(plain.error());
    plainBody = std::move(*plain);
    certCompression_ = cc->algorithm;
    body = plainBody;
  } else if (m->type != HandshakeType::kCertificate) {
    return fail(unexpected("expected Certificate"));
  }
  auto cert = ParseCertificate(body);
  if (!cert) return fail(cert.error());
  if (!cert->requestContext.empty()) return fail(illegal("Certificate with a request context"));
  if (cert->entries.empty()) return fail(MakeError(AlertDescription::kDecodeError, "server sent no certificate"));
  std::vector<Bytes> der;
  for (auto& e : cert->entries) der.push_back(std::move(e.data));
  auto chain = CertificateChain::Parse(der);
  if (!chain) return fail(chain.error());
  peerChain_ = std::move(*chain);
  if (clientConfig_.verifyCertificate) {
    // Lives as long as the store reference below, which may point into it. A configured trust
    // store replaces the system roots altogether.
    std::optional<TrustStore> system;
    if (!clientConfig_.trust) system = TrustStore::System();
    const TrustStore& store = clientConfig_.trust ? *clientConfig_.trust : *system;
    auto v = VerifyChain(*peerChain_, store, VerifyOptions{clientConfig_.serverName, std::nullopt});
    if (!v) return fail(v.error());
  }
  if (clientConfig_.onPeerCertificate) {
    // Runs after the chain check but before CertificateVerify, so the server has not yet proved
    // that it holds the leaf's private key.
    auto v = clientConfig_.onPeerCertificate(PeerCertificateInfo{*peerChain_, hello_->raw, serverHelloRaw_, group_});
    if (!v) return fail(v.error());
  }
  // The message goes in as received: a compressed certificate is hashed in its compressed form,
  // which is also what the server hashed.
  addTranscript(m->raw);
  consumeMessage(*m);
  state_ = HandshakeState::kClientReadCertificateVerify;
  return Step::kNext;
}

Connection::Step Connection::clientReadCertificateVerify() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type != HandshakeType::kCertificateVerify) return fail(unexpected("expected CertificateVerify"));
  auto cv = ParseCertificateVerify(m->body);
  if (!cv) return fail(cv.error());
  // Ed25519 is accepted even when the hello does not list it: the tunnel's servers sign with it.
  if (cv->scheme != sigscheme::kEd25519 && !contains(u16ListOf(sent_, ext::kSignatureAlgorithms), cv->scheme))
    return fail(illegal("signature scheme we did not offer"));
  // The hash must end with the Certificate message, so this message joins the transcript only
  // after its signature has been checked.
  auto ok = VerifySignature(peerChain_->leafKey(), cv->scheme, CertificateVerifyInput(true, transcriptHash()),
                            cv->signature);
  if (!ok) return fail(ok.error());
  addTranscript(m->raw);
  consumeMessage(*m);
  state_ = HandshakeState::kClientReadFinished;
  return Step::kNext;
}

Connection::Step Connection::clientReadFinished() {
  Step failure = Step::kNext;
  auto m = nextMessage(failure);
  if (!m) return failure == Step::kError ? failure : Step::kNeedMore;
  if (m->type != HandshakeType::kFinished) return fail(unexpected("expected Finished"));
  // Computed before the Finished is added, because the server's value covers the messages up to
  // its CertificateVerify.
  Bytes expected = FinishedVerifyData(suite_->hash, keys_->serverHandshakeTrafficSecret(), transcriptHash());
  // Compared in constant time so that timing does not show how many leading bytes match.
  if (!crypto::ConstantTimeEqual(expected, m->body))
    return fail(MakeError(AlertDescription::kDecryptError, "server Finished does not verify"));
  addTranscript(m->raw);
  consumeMessage(*m);
  // The read key changes below, so as with ServerHello nothing may follow in the old key's record.
  if (hsPos_ != hsIn_.size()) return fail(unexpected("handshake data after Finished in the same record"));
  // Application secrets cover the transcript through the server's Finished, so they are derived
  // before any of the client's own messages are written.
  keys_->DeriveApplicationSecrets(transcriptHash());

  // Our second flight, under the client handshake key.
  if (compat_ && !ccsSent_) {
    RecordLayer::WriteChangeCipherSpec(out_);
    ccsSent_ = true;
  }
  if (alpsNegotiated_) {
    Bytes settings;
    // If a protocol is listed twice the last entry wins; if it is not listed, empty settings are
    // sent.
    for (const auto& [proto, s] : clientConfig_.alpsSettings)
      if (proto == alpn_) settings = s;
    const Extension* offered = sent_.Find(ext::kApplicationSettings);
    std::uint16_t type = offered ? ext::kApplicationSettings : ext::kApplicationSettingsOld;
    // The client's settings travel in an EncryptedExtensions message of its own, ahead of
    // Certificate and Finished.
    writeHandshake(SerializeEncryptedExtensions({Extension{type, settings}}));
  }
  // A request must be answered even without a client certificate. The list is empty, so no
  // CertificateVerify follows.
  if (certRequested_) writeHandshake(SerializeCertificate(Certificate{certRequestContext_, {}}));
  writeHandshake(SerializeFinished(FinishedVerifyData(suite_->hash, keys_->clientHandshakeTrafficSecret(),
                                                      transcriptHash())));
  // Switched only after Finished is written, since the whole second flight has to go out under the
  // handshake key.
  records_.SetReadProtection(*suite_, keys_->serverApplicationTrafficSecret());
  records_.SetWriteProtection(*suite_, keys_->clientApplicationTrafficSecret());
  observe("CLIENT_TRAFFIC_SECRET_0", keys_->clientApplicationTrafficSecret());
  observe("SERVER_TRAFFIC_SECRET_0", keys_->serverApplicationTrafficSecret());
  observe("EXPORTER_SECRET", keys_->exporterMasterSecret());
  state_ = HandshakeState::kConnected;
  // Comes last, after the final reads of the handshake's keys and suite above.
  releaseHandshakeState();
  return Step::kNext;
}

}  // namespace orvane::tls
