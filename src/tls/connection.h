// The I/O-free TLS 1.3 connection (client or server): fed the bytes received, it fills a buffer of bytes
// to send, runs the handshake as an explicit state machine, then protects application data.
//
//   auto c = Connection::Client(config, std::move(hello));   // queues the ClientHello
//   send(c->TakeOutput());
//   while (!c->handshakeDone()) { c->Feed(recv()); if (!c->Process()) fail(c->error()); send(c->TakeOutput()); }
//   c->Write(data); send(c->TakeOutput());  c->Read(buf);
//
// Nothing here touches a socket; the async stream on top only moves bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto/x25519.h"
#include "tls/certificate.h"
#include "tls/client_hello.h"
#include "tls/record.h"

namespace orvane::tls {

// What the peer-certificate callback sees (after the chain was parsed, and verified if asked).
struct PeerCertificateInfo {
  const CertificateChain& chain;
  ByteSpan clientHello;  // serialized handshake messages, headers included
  ByteSpan serverHello;
  std::uint16_t serverGroup;
};
// Returning an error fails the handshake with that error (alert bad_certificate unless it says otherwise).
using PeerCertificateCallback = std::function<Status(const PeerCertificateInfo&)>;
// What the client learnt from a HelloRetryRequest.
struct HelloRetryInfo {
  std::optional<std::uint16_t> selectedGroup;  // the group the server wants a key share for
  bool cookie = false;                         // the server sent a cookie (already echoed)
  ByteSpan helloRetryRequest;                  // the message, header included
};
// Sees the second ClientHello before it is sent, so a fingerprinted client can shape it as its
// browser would (extension order, GREASE, padding). The engine has already replaced the key
// shares, echoed the cookie and serialized `raw`; the hook may change `hello` and call
// Serialize(), or patch `raw`. What goes out must still parse and carry a share, with its private
// key in `keyShares`, for the selected group. Returning an error fails the handshake.
using HelloRetryCallback = std::function<Status(const HelloRetryInfo&, ClientHelloState& secondHello)>;
// Test-only: sees every traffic secret (NSS key log labels). The product never sets it.
using SecretObserver = std::function<void(std::string_view label, ByteSpan clientRandom, ByteSpan secret)>;

struct ClientConfig {
  std::string serverName;            // name (or IP literal) the certificate must match
  bool verifyCertificate = true;     // X.509 chain against `trust`
  std::shared_ptr<const TrustStore> trust;  // null: the system roots
  PeerCertificateCallback onPeerCertificate;
  HelloRetryCallback onHelloRetry;
  std::vector<std::pair<std::string, Bytes>> alpsSettings;  // ALPS settings per protocol
  SecretObserver testSecretObserver;
  // Keeps the hello as sent (without its private keys) readable through clientHello() after the
  // handshake, for whoever inspects it; otherwise it goes with the rest of the handshake's state.
  bool keepHello = false;
};

struct ServerCredentials {
  std::vector<Bytes> chain;  // DER, leaf first
  crypto::PrivateKey key;
};

struct ServerConfig {
  std::shared_ptr<const ServerCredentials> credentials;
  std::vector<std::uint16_t> cipherSuites{suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                          suite::kChaCha20Poly1305Sha256};
  std::vector<std::uint16_t> groups{group::kX25519MlKem768, group::kX25519, group::kSecp256r1};  // preference
  std::vector<std::string> alpn;
  std::uint16_t certCompression = 0;  // algorithm used when the client offers it; 0 = never
  std::uint16_t recordSizeLimit = 0;  // announced when the client offers the extension
  // Sees the ClientHello before anything is answered; may replace the credentials.
  std::function<Result<std::shared_ptr<const ServerCredentials>>(const ClientHello&, ByteSpan raw)> onClientHello;
  // Sees both hellos (serialized, headers included) once the ServerHello is written and before the
  // certificate goes out; may replace the credentials (a certificate that depends on the hellos).
  std::function<Result<std::shared_ptr<const ServerCredentials>>(ByteSpan clientHello, ByteSpan serverHello)>
      onServerHello;
  // The X25519 half of this connection's answer, made ahead of its hello (so its scalar
  // multiplication is off the hello's path); used once, then wiped. Made on the spot when absent.
  std::optional<crypto::X25519KeyPair> x25519;
  SecretObserver testSecretObserver;
};

enum class HandshakeState {
  kClientStart,
  kClientReadServerHello,
  kClientReadEncryptedExtensions,
  kClientReadCertificateRequestOrCertificate,
  kClientReadCertificate,
  kClientReadCertificateVerify,
  kClientReadFinished,
  kServerReadClientHello,
  kServerReadSecondClientHello,
  kServerReadFinished,
  kConnected,
  kFailed,
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Client(ClientConfig config, ClientHelloState hello);
  static std::unique_ptr<Connection> Server(ServerConfig config);
  ~Connection();

  // Appends bytes received from the transport (they stay undecrypted until Process()).
  void Feed(ByteSpan data);
  // The same without the copy: room for up to `n` bytes at the input's end, read into by the
  // transport, then CommitInput with the count it read (at most n). The room is only valid
  // until the next call on the connection.
  std::span<std::uint8_t> InputRoom(std::size_t n);
  void CommitInput(std::size_t n);
  // Handles every complete record buffered. Returns the error that ended the connection, if any.
  Status Process();
  // Handles at most one complete record (so nothing beyond it is decrypted).
  Status ProcessOneRecord();
  // Bytes the next Process() needs to complete a record: what a never-read-ahead reader asks for.
  std::size_t BytesNeeded() const { return RecordBytesNeeded(raw()); }

  bool handshakeDone() const { return state_ == HandshakeState::kConnected; }
  HandshakeState state() const { return state_; }
  const std::optional<Error>& error() const { return error_; }
  bool peerClosed() const { return peerClosed_; }

  // Bytes to send, accumulated by every call; empty once detached.
  Bytes TakeOutput();
  bool hasOutput() const { return !out_.empty(); }

  // Application data. Read returns the bytes copied (0: nothing decrypted yet, or EOF if peerClosed()).
  std::size_t Read(std::span<std::uint8_t> out);
  std::size_t readable() const { return plainIn_.size() - plainPos_; }
  // Application data into `outs`, one after another: what is decrypted and unread, or else the
  // next buffered record, decrypted straight into them; what does not fit stays decrypted for
  // the next call. Other records (a ticket, a key update, an alert) are handled on the way.
  // 0: nothing readable now (see BytesNeeded(), peerClosed(), error()).
  Result<std::size_t> ReadV(std::span<const std::span<std::uint8_t>> outs);
  // By default ReadV decrypts one record per call, so nothing beyond it is decrypted (what
  // follows may not be TLS at all once the Vision flow leaves the layer). Once the stream is
  // known to stay TLS to its end, ReadV may go on with further buffered records while their
  // content fits.
  void SetReadAhead(bool on) { readAhead_ = on; }
  bool readAhead() const { return readAhead_; }
  Status Write(ByteSpan data);
  // The same with the data given as pieces, one after another (records filled across them).
  Status WriteV(std::span<const ByteSpan> data);
  // Sends close_notify (once).
  void Close();
  // Sends a KeyUpdate and moves our write key; asks the peer to move its key too when requested.
  Status KeyUpdate(bool requestPeerUpdate);

  // For the Vision flow: read-and-clear the decrypted-but-unread data and the received-but-undecrypted
  // bytes; after Detach() nothing (no alert, no close_notify) is written any more.
  Bytes TakeUnreadPlaintext();
  Bytes TakeUndecrypted();
  void Detach();
  bool detached() const { return detached_; }
  // Half of Detach(): nothing is written any more (no record, alert, close_notify or KeyUpdate
  // answer), while records that arrive are still read; for a flow whose sending side has moved
  // to the raw socket before its receiving side.
  void DetachWrites();
  bool writesDetached() const { return writesDetached_; }

  // Negotiated parameters.
  std::uint16_t cipherSuite() const { return suite_ ? suite_->id : 0; }
  std::uint16_t keyShareGroup() const { return group_; }
  const std::string& alpn() const { return alpn_; }
  bool helloRetried() const { return retried_; }
  // The RFC 8879 algorithm the server's certificate came compressed with; 0 when it came plain.
  std::uint16_t certificateCompression() const { return certCompression_; }
  // The hello as sent; once the handshake is done it is gone (null), or with ClientConfig::keepHello
  // stays without its private key shares.
  const ClientHelloState* clientHello() const { return hello_.get(); }

  // Gives back the storage of empty input buffers (what a connection waiting for its peer does
  // not need); the next bytes fed take new storage.
  void ReleaseIdleBuffers();

 private:
  enum class Step { kNeedMore, kNext, kError };
  explicit Connection(bool isClient);

  Status handleRecord(Record rec);
  ByteSpan raw() const { return ByteSpan(rawIn_).subspan(rawPos_, rawEnd_ - rawPos_); }
  void consumeRaw(std::size_t n);
  std::size_t copyPlain(std::span<const std::span<std::uint8_t>> outs);
  // Opens the first buffered record (sealed, `room` bytes of plaintext) into outs from byte
  // `offset` on; `whole` when its content fitted there (application data only).
  Result<std::size_t> openInto(std::span<const std::span<std::uint8_t>> outs, std::size_t offset, std::size_t room,
                               bool& whole);
  Status runHandshake();
  Status handlePostHandshake();
  Step fail(Error e);
  Status failStatus(Error e);
  void sendAlert(AlertDescription d);
  std::optional<HandshakeMessage> nextMessage(Step& failure);
  void consumeMessage(const HandshakeMessage& m);
  void writeHandshake(ByteSpan msg);
  void addTranscript(ByteSpan msg);
  Bytes transcriptHash() const;
  void startTranscript(const CipherSuiteInfo& suite);
  void observe(std::string_view label, ByteSpan secret);
  // Once connected: drops what only the handshake needed (transcript, handshake secrets, private
  // key shares, the peer's chain, parsed hellos, callbacks), so a long-lived connection holds
  // only its record keys.
  void releaseHandshakeState();

  // Client steps (client.cpp).
  Step clientStart();
  Step clientReadServerHello();
  Step clientHelloRetry(const ServerHello& hrr, const HandshakeMessage& m);
  Step clientReadEncryptedExtensions();
  Step clientReadCertificateRequestOrCertificate();
  Step clientReadCertificate();
  Step clientReadCertificateVerify();
  Step clientReadFinished();
  // Server steps (server.cpp).
  Step serverReadClientHello();
  Step serverReadFinished();

  const bool isClient_;
  HandshakeState state_;
  std::optional<Error> error_;
  RecordLayer records_;
  Bytes rawIn_;              // storage of [rawPos_, rawEnd_): received, not yet decrypted
  std::size_t rawPos_ = 0, rawEnd_ = 0;
  Bytes hsIn_;               // decrypted handshake bytes not yet consumed
  std::size_t hsPos_ = 0;
  Bytes plainIn_;            // decrypted application data not yet read
  std::size_t plainPos_ = 0;
  Bytes out_;
  bool peerClosed_ = false, closeSent_ = false, detached_ = false, writesDetached_ = false;
  bool retried_ = false, ccsSent_ = false, compat_ = false, allowCcs_ = false, readAhead_ = false;

  const CipherSuiteInfo* suite_ = nullptr;
  std::uint16_t group_ = 0;
  std::string alpn_;
  std::unique_ptr<crypto::Hasher> transcript_;
  Bytes pendingTranscript_;  // messages before the hash is known
  std::unique_ptr<KeySchedule> keys_;
  Random clientRandom_{};

  // Client side.
  ClientConfig clientConfig_;
  std::unique_ptr<ClientHelloState> hello_;
  ClientHello sent_;  // parse of what went on the wire
  Bytes serverHelloRaw_;
  bool certRequested_ = false, alpsNegotiated_ = false;
  Bytes certRequestContext_;
  std::optional<CertificateChain> peerChain_;
  std::uint16_t certCompression_ = 0;

  // Server side.
  ServerConfig serverConfig_;
  std::shared_ptr<const ServerCredentials> creds_;
  ClientHello firstHello_;
};

}  // namespace orvane::tls
