// The connection's record handling, application data, alerts, key updates and Vision access.
#include "tls/connection.h"

#include <algorithm>
#include <cstring>

namespace orvane::tls {

Connection::Connection(bool isClient)
    : isClient_(isClient),
      state_(isClient ? HandshakeState::kClientStart : HandshakeState::kServerReadClientHello) {}

Connection::~Connection() {
  crypto::SecureZero(plainIn_);
  crypto::SecureZero(hsIn_);
}

void Connection::Feed(ByteSpan data) {
  auto room = InputRoom(data.size());
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  CommitInput(data.size());
}

std::span<std::uint8_t> Connection::InputRoom(std::size_t n) {
  if (rawPos_ == rawEnd_) rawPos_ = rawEnd_ = 0;
  if (rawIn_.size() - rawEnd_ < n && rawPos_ > 0) {
    // What is left is at most the start of one record: moved to the front rather than grown past.
    std::memmove(rawIn_.data(), rawIn_.data() + rawPos_, rawEnd_ - rawPos_);
    rawEnd_ -= rawPos_;
    rawPos_ = 0;
  }
  if (rawIn_.size() - rawEnd_ < n) rawIn_.resize(rawEnd_ + n);
  return std::span<std::uint8_t>(rawIn_.data() + rawEnd_, n);
}

void Connection::CommitInput(std::size_t n) { rawEnd_ += std::min(n, rawIn_.size() - rawEnd_); }

void Connection::consumeRaw(std::size_t n) {
  rawPos_ += n;
  if (rawPos_ == rawEnd_) rawPos_ = rawEnd_ = 0;
}

Status Connection::Process() {
  for (;;) {
    if (error_) return *error_;
    // After close_notify or a detach nothing more is read here: whatever follows stays buffered,
    // and looping over it would spin for ever.
    if (peerClosed_ || detached_) return Ok{};
    if (RecordBytesNeeded(raw()) != 0) return Ok{};
    std::size_t before = raw().size();
    auto s = ProcessOneRecord();
    if (!s) return s;
    if (raw().size() == before) return Ok{};
  }
}

Status Connection::ProcessOneRecord() {
  if (error_) return *error_;
  if (peerClosed_ || detached_) return Ok{};
  auto rec = records_.Read(raw());
  if (!rec) return failStatus(rec.error());
  if (!*rec) return Ok{};
  consumeRaw((*rec)->consumed);
  return handleRecord(std::move(**rec));
}

Status Connection::handleRecord(Record rec) {
  switch (rec.type) {
    case ContentType::kChangeCipherSpec:
      // RFC 8446 §5: one byte 0x01, only while the handshake runs; dropped without further effect.
      if (!allowCcs_ || state_ == HandshakeState::kConnected || rec.content.size() != 1 || rec.content[0] != 1)
        return failStatus(MakeError(AlertDescription::kUnexpectedMessage, "unexpected change_cipher_spec"));
      return Ok{};
    case ContentType::kAlert: {
      auto a = ParseAlert(rec.content);
      if (!a) return failStatus(a.error());
      if (a->description == AlertDescription::kCloseNotify) {
        peerClosed_ = true;
        return Ok{};
      }
      if (a->description == AlertDescription::kUserCanceled) return Ok{};
      error_ = Error{a->description, std::string("peer sent alert ") + AlertName(a->description), true};
      state_ = HandshakeState::kFailed;
      return *error_;
    }
    case ContentType::kHandshake:
      hsIn_.insert(hsIn_.end(), rec.content.begin(), rec.content.end());
      return state_ == HandshakeState::kConnected ? handlePostHandshake() : runHandshake();
    case ContentType::kApplicationData:
      if (state_ != HandshakeState::kConnected)
        return failStatus(MakeError(AlertDescription::kUnexpectedMessage, "application data during handshake"));
      if (plainPos_ == plainIn_.size()) {
        plainIn_.clear();
        plainPos_ = 0;
      }
      plainIn_.insert(plainIn_.end(), rec.content.begin(), rec.content.end());
      crypto::SecureZero(rec.content);
      return Ok{};
  }
  return failStatus(MakeError(AlertDescription::kUnexpectedMessage, "unknown record type"));
}

Status Connection::runHandshake() {
  for (;;) {
    Step s = Step::kNeedMore;
    switch (state_) {
      case HandshakeState::kClientStart: s = clientStart(); break;
      case HandshakeState::kClientReadServerHello: s = clientReadServerHello(); break;
      case HandshakeState::kClientReadEncryptedExtensions: s = clientReadEncryptedExtensions(); break;
      case HandshakeState::kClientReadCertificateRequestOrCertificate:
        s = clientReadCertificateRequestOrCertificate();
        break;
      case HandshakeState::kClientReadCertificate: s = clientReadCertificate(); break;
      case HandshakeState::kClientReadCertificateVerify: s = clientReadCertificateVerify(); break;
      case HandshakeState::kClientReadFinished: s = clientReadFinished(); break;
      case HandshakeState::kServerReadClientHello:
      case HandshakeState::kServerReadSecondClientHello: s = serverReadClientHello(); break;
      case HandshakeState::kServerReadFinished: s = serverReadFinished(); break;
      case HandshakeState::kConnected: return handlePostHandshake();
      case HandshakeState::kFailed: return *error_;
    }
    if (s == Step::kError) return *error_;
    if (s == Step::kNeedMore) return Ok{};
  }
}

Status Connection::handlePostHandshake() {
  for (;;) {
    Step failure = Step::kNext;
    auto m = nextMessage(failure);
    if (failure == Step::kError) return *error_;
    if (!m) return Ok{};
    switch (m->type) {
      case HandshakeType::kNewSessionTicket: {
        // No resumption: the ticket is checked for structure and dropped.
        if (!isClient_) return failStatus(MakeError(AlertDescription::kUnexpectedMessage, "ticket from client"));
        auto s = ParseNewSessionTicket(m->body);
        if (!s) return failStatus(s.error());
        break;
      }
      case HandshakeType::kKeyUpdate: {
        auto req = ParseKeyUpdate(m->body);
        if (!req) return failStatus(req.error());
        consumeMessage(*m);
        // RFC 8446 §5.1: a key change may not fall inside a record's remaining handshake bytes.
        if (hsPos_ != hsIn_.size())
          return failStatus(MakeError(AlertDescription::kUnexpectedMessage, "data after KeyUpdate"));
        records_.readProtection()->Update();
        observe(isClient_ ? "SERVER_TRAFFIC_SECRET_N" : "CLIENT_TRAFFIC_SECRET_N",
                records_.readProtection()->secret());
        if (*req == 1 && !writesDetached_) {
          auto s = KeyUpdate(false);
          if (!s) return s;
        }
        continue;
      }
      default:
        return failStatus(MakeError(AlertDescription::kUnexpectedMessage, "unexpected post-handshake message"));
    }
    consumeMessage(*m);
  }
}

std::optional<HandshakeMessage> Connection::nextMessage(Step& failure) {
  auto m = NextHandshakeMessage(ByteSpan(hsIn_).subspan(hsPos_));
  if (!m) {
    failure = fail(m.error());
    return std::nullopt;
  }
  return *m;
}

void Connection::consumeMessage(const HandshakeMessage& m) {
  hsPos_ += m.raw.size();
  if (hsPos_ == hsIn_.size()) {
    hsIn_.clear();
    hsPos_ = 0;
  }
}

Connection::Step Connection::fail(Error e) {
  if (!error_) {
    error_ = std::move(e);
    sendAlert(error_->alert);
  }
  state_ = HandshakeState::kFailed;
  return Step::kError;
}

Status Connection::failStatus(Error e) {
  fail(std::move(e));
  return *error_;
}

void Connection::sendAlert(AlertDescription d) {
  if (writesDetached_) return;
  std::uint8_t body[2] = {
      static_cast<std::uint8_t>(d == AlertDescription::kCloseNotify ? AlertLevel::kWarning : AlertLevel::kFatal),
      static_cast<std::uint8_t>(d)};
  records_.Write(ContentType::kAlert, ByteSpan(body, 2), out_);
}

void Connection::writeHandshake(ByteSpan msg) {
  addTranscript(msg);
  records_.Write(ContentType::kHandshake, msg, out_);
}

void Connection::addTranscript(ByteSpan msg) {
  if (transcript_)
    transcript_->Update(msg);
  else
    pendingTranscript_.insert(pendingTranscript_.end(), msg.begin(), msg.end());
}

void Connection::startTranscript(const CipherSuiteInfo& suite) {
  transcript_ = std::make_unique<crypto::Hasher>(suite.hash);
  transcript_->Update(pendingTranscript_);
  pendingTranscript_.clear();
}

Bytes Connection::transcriptHash() const { return transcript_->Current(); }

void Connection::releaseHandshakeState() {
  transcript_.reset();
  Bytes().swap(pendingTranscript_);
  keys_.reset();  // its destructor wipes the secrets; the record layer keeps its own traffic keys
  // A Chrome-shaped hello with its ML-KEM share is kilobytes: an idle connection should not carry it.
  if (hello_ && clientConfig_.keepHello) {
    hello_->keyShares.clear();
  } else {
    hello_.reset();
  }
  sent_ = ClientHello{};
  Bytes().swap(serverHelloRaw_);
  Bytes().swap(certRequestContext_);
  peerChain_.reset();
  clientConfig_.trust.reset();
  clientConfig_.onPeerCertificate = nullptr;
  clientConfig_.onHelloRetry = nullptr;
  clientConfig_.alpsSettings.clear();
  creds_.reset();
  firstHello_ = ClientHello{};
  serverConfig_.credentials.reset();
  serverConfig_.onClientHello = nullptr;
  serverConfig_.onServerHello = nullptr;
  ReleaseIdleBuffers();
}

void Connection::ReleaseIdleBuffers() {
  if (hsPos_ == hsIn_.size()) {
    crypto::SecureZero(hsIn_);
    Bytes().swap(hsIn_);
    hsPos_ = 0;
  }
  if (plainPos_ == plainIn_.size()) {
    crypto::SecureZero(plainIn_);
    Bytes().swap(plainIn_);
    plainPos_ = 0;
  }
  if (rawPos_ == rawEnd_) {
    Bytes().swap(rawIn_);
    rawPos_ = rawEnd_ = 0;
  }
}

void Connection::observe(std::string_view label, ByteSpan secret) {
  const SecretObserver& o = isClient_ ? clientConfig_.testSecretObserver : serverConfig_.testSecretObserver;
  if (o) o(label, clientRandom_, secret);
}

Bytes Connection::TakeOutput() {
  Bytes o;
  o.swap(out_);
  if (writesDetached_) o.clear();
  return o;
}

std::size_t Connection::Read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), readable());
  if (n) std::memcpy(out.data(), plainIn_.data() + plainPos_, n);
  plainPos_ += n;
  if (plainPos_ == plainIn_.size()) {
    crypto::SecureZero(plainIn_);
    plainIn_.clear();
    plainPos_ = 0;
  }
  return n;
}

std::size_t Connection::copyPlain(std::span<const std::span<std::uint8_t>> outs) {
  std::size_t given = 0;
  for (auto o : outs) {
    if (!readable()) break;
    given += Read(o);
  }
  return given;
}

Result<std::size_t> Connection::ReadV(std::span<const std::span<std::uint8_t>> outs) {
  if (std::size_t given = copyPlain(outs)) return given;
  // No room at all: what is decrypted stays, and nothing more is.
  if (readable()) return std::size_t{0};
  if (error_) return *error_;
  if (peerClosed_ || detached_) return std::size_t{0};
  std::optional<std::size_t> room =
      state_ == HandshakeState::kConnected ? records_.SealedPlaintextRoom(raw()) : std::nullopt;
  if (!room) {
    // Incomplete, not application data on the wire, or during the handshake: the general path.
    if (RecordBytesNeeded(raw()) != 0) return std::size_t{0};
    auto s = ProcessOneRecord();
    if (!s) return s.error();
    return copyPlain(outs);
  }
  std::size_t space = 0;
  for (auto o : outs) space += o.size();
  std::size_t given = 0;
  for (;;) {
    bool whole = false;
    auto r = openInto(outs, given, *room, whole);
    if (!r) return r.error();
    given += *r;
    if (!whole || !readAhead_) return given;
    // The next record only when its content fits in what is left (its type byte may spill).
    room = records_.SealedPlaintextRoom(raw());
    if (!room || space - given + 1 < *room) return given;
  }
}

Result<std::size_t> Connection::openInto(std::span<const std::span<std::uint8_t>> outs, std::size_t offset,
                                         std::size_t room, bool& whole) {
  whole = false;
  // The plaintext goes straight to the caller's buffers from `offset` on; what does not fit
  // there lands in plainIn_ (empty here) and is read next time.
  std::span<std::uint8_t> segs[kMaxSealPieces + 1];
  std::size_t n = 0, inOuts = 0;
  for (auto o : outs) {
    if (offset >= o.size()) {
      offset -= o.size();
      continue;
    }
    o = o.subspan(offset);
    offset = 0;
    if (inOuts == room || n == kMaxSealPieces) break;
    std::size_t take = std::min(o.size(), room - inOuts);
    if (take) segs[n++] = o.first(take);
    inOuts += take;
  }
  plainIn_.clear();
  plainPos_ = 0;
  if (inOuts < room) {
    plainIn_.resize(room - inOuts);
    segs[n++] = std::span<std::uint8_t>(plainIn_);
  }
  auto opened = records_.OpenInto(raw(), std::span<const std::span<std::uint8_t>>(segs, n));
  if (!opened) {
    plainIn_.clear();
    return failStatus(opened.error()).error();
  }
  consumeRaw(opened->consumed);
  const std::size_t length = opened->length;
  if (opened->type == ContentType::kApplicationData) {
    if (length <= inOuts) {
      crypto::SecureZero(plainIn_);  // only the type byte and padding
      plainIn_.clear();
      whole = true;
      return length;
    }
    std::size_t rest = length - inOuts;
    crypto::SecureZero(std::span<std::uint8_t>(plainIn_).subspan(rest));
    plainIn_.resize(rest);
    return inOuts;
  }
  // A ticket, a key update or an alert after all: gathered from the buffers, then handled as
  // any other record; the buffers keep nothing of it.
  Record rec{opened->type, {}, opened->consumed};
  rec.content.reserve(length);
  std::size_t left = length;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t take = std::min(left, segs[i].size());
    rec.content.insert(rec.content.end(), segs[i].begin(), segs[i].begin() + static_cast<std::ptrdiff_t>(take));
    left -= take;
    crypto::SecureZero(segs[i]);
  }
  plainIn_.clear();
  auto s = handleRecord(std::move(rec));
  if (!s) return s.error();
  return std::size_t{0};
}

Status Connection::WriteV(std::span<const ByteSpan> data) {
  if (error_) return *error_;
  if (state_ != HandshakeState::kConnected)
    return MakeError(AlertDescription::kInternalError, "write before the handshake completed");
  if (closeSent_) return MakeError(AlertDescription::kInternalError, "write after close");
  if (writesDetached_) return Ok{};
  std::size_t total = 0;
  for (ByteSpan p : data) total += p.size();
  if (total) records_.WriteV(ContentType::kApplicationData, data, out_);
  return Ok{};
}

Status Connection::Write(ByteSpan data) {
  if (error_) return *error_;
  if (state_ != HandshakeState::kConnected)
    return MakeError(AlertDescription::kInternalError, "write before the handshake completed");
  if (closeSent_) return MakeError(AlertDescription::kInternalError, "write after close");
  if (writesDetached_) return Ok{};
  if (!data.empty()) records_.Write(ContentType::kApplicationData, data, out_);
  return Ok{};
}

void Connection::Close() {
  if (closeSent_ || writesDetached_ || error_) return;
  closeSent_ = true;
  sendAlert(AlertDescription::kCloseNotify);
}

Status Connection::KeyUpdate(bool requestPeerUpdate) {
  if (error_) return *error_;
  if (state_ != HandshakeState::kConnected)
    return MakeError(AlertDescription::kInternalError, "key update before the handshake completed");
  if (writesDetached_ || closeSent_) return Ok{};
  records_.Write(ContentType::kHandshake, SerializeKeyUpdate(requestPeerUpdate), out_);
  records_.writeProtection()->Update();
  observe(isClient_ ? "CLIENT_TRAFFIC_SECRET_N" : "SERVER_TRAFFIC_SECRET_N", records_.writeProtection()->secret());
  return Ok{};
}

Bytes Connection::TakeUnreadPlaintext() {
  Bytes o(plainIn_.begin() + static_cast<std::ptrdiff_t>(plainPos_), plainIn_.end());
  crypto::SecureZero(plainIn_);
  plainIn_.clear();
  plainPos_ = 0;
  return o;
}

Bytes Connection::TakeUndecrypted() {
  Bytes o(rawIn_.begin() + static_cast<std::ptrdiff_t>(rawPos_), rawIn_.begin() + static_cast<std::ptrdiff_t>(rawEnd_));
  Bytes().swap(rawIn_);
  rawPos_ = rawEnd_ = 0;
  return o;
}

void Connection::Detach() {
  detached_ = true;
  DetachWrites();
}

void Connection::DetachWrites() {
  writesDetached_ = true;
  out_.clear();
}

}  // namespace orvane::tls
