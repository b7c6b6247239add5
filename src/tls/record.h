// TLS 1.3 record layer (RFC 8446 §5): framing, AEAD protection with per-record nonces, padding removal,
// size limits (RFC 8449) and key updates. Pure: bytes in, bytes out.
#pragma once

#include <memory>
#include <optional>

#include "tls/key_schedule.h"

namespace orvane::tls {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
// The most pieces one record is sealed from (a record that would span more is cut short).
inline constexpr std::size_t kMaxSealPieces = 16;

// How many more bytes `buffered` needs before its first record is complete (0: it is complete).
// A reader that never reads ahead asks for exactly this many.
std::size_t RecordBytesNeeded(ByteSpan buffered);

// One direction of record protection: AEAD, static IV, sequence number and the traffic secret
// (kept for KeyUpdate).
class RecordProtection {
 public:
  RecordProtection(const CipherSuiteInfo& suite, ByteSpan trafficSecret);
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  const CipherSuiteInfo& suite() const { return *suite_; }
  std::uint64_t sequence() const { return seq_; }
  const Bytes& secret() const { return secret_; }

  // Appends one protected record carrying `type` and `content` (at most the fragment limit).
  void Seal(ContentType type, ByteSpan content, Bytes& out);
  // The same with the content given as pieces, one after another (encrypted where they lie).
  void SealV(ContentType type, std::span<const ByteSpan> content, Bytes& out);
  // Decrypts the record body (`header` is its 5 bytes) in place into `body`; returns the inner
  // content type and shrinks `body` to the content.
  Result<ContentType> Open(ByteSpan header, Bytes& body);
  // Decrypts the record body into `outs`, one after another (their sizes add up to the body's
  // less the tag); returns the inner content type and the content's length from the first out's
  // start (the type byte and padding follow it there).
  Result<std::pair<ContentType, std::size_t>> OpenV(ByteSpan header, ByteSpan body,
                                                     std::span<const std::span<std::uint8_t>> outs);
  // Moves to the next traffic secret (RFC 8446 §4.6.3).
  void Update();

 private:
  void nonce(std::uint8_t out[12]) const;
  void install(ByteSpan secret);
  const CipherSuiteInfo* suite_;
  std::optional<crypto::Aead> aead_;
  Bytes iv_;
  Bytes secret_;
  std::uint64_t seq_ = 0;
};

// A protected record decrypted into the caller's buffers: its inner type, its content's length
// from the first buffer's start, and the input it took, header included.
struct OpenedRecord {
  ContentType type;
  std::size_t length;
  std::size_t consumed;
};

// A record cut from the input, decrypted when read protection is on.
struct Record {
  ContentType type;
  Bytes content;
  std::size_t consumed;  // bytes of input the record took, header included
};

class RecordLayer {
 public:
  void SetReadProtection(const CipherSuiteInfo& suite, ByteSpan secret);
  void SetWriteProtection(const CipherSuiteInfo& suite, ByteSpan secret);
  bool readProtected() const { return read_ != nullptr; }
  bool writeProtected() const { return write_ != nullptr; }
  RecordProtection* readProtection() { return read_.get(); }
  RecordProtection* writeProtection() { return write_.get(); }

  // RFC 8449: the limit we announced bounds what we accept; the peer's bounds what we send.
  void SetOwnRecordSizeLimit(std::uint16_t limit) { ownLimit_ = limit; }
  void SetPeerRecordSizeLimit(std::uint16_t limit) { peerLimit_ = limit; }
  std::size_t maxSendFragment() const;

  // The first record of `in`: nullopt when it is incomplete. ChangeCipherSpec records pass as
  // they are (the caller decides whether one is allowed there).
  Result<std::optional<Record>> Read(ByteSpan in);
  // When the first record of `in` is complete and protected, the room its plaintext takes
  // (content, type byte and padding): what OpenInto needs; nullopt otherwise.
  std::optional<std::size_t> SealedPlaintextRoom(ByteSpan in) const;
  // The first record of `in`, which SealedPlaintextRoom found sealed, decrypted straight into
  // `outs` (their sizes add up to that room); the same checks as Read.
  Result<OpenedRecord> OpenInto(ByteSpan in, std::span<const std::span<std::uint8_t>> outs);
  // Appends `data` as records of `type`, split to the fragment limit; protected once write keys exist.
  void Write(ContentType type, ByteSpan data, Bytes& out);
  // The same with the data given as pieces, one after another: records are filled across them.
  void WriteV(ContentType type, std::span<const ByteSpan> data, Bytes& out);
  // The middlebox-compatibility change_cipher_spec record (RFC 8446 §D.4), always plaintext.
  static void WriteChangeCipherSpec(Bytes& out);
  // The first ClientHello goes out with legacy_record_version 0x0301 (RFC 8446 §5.1).
  void SetInitialRecordVersion(std::uint16_t v) { plainVersion_ = v; }

 private:
  Status checkHeader(ByteSpan in) const;
  Status checkOpened(ContentType type, std::size_t length) const;
  std::unique_ptr<RecordProtection> read_, write_;
  std::uint16_t ownLimit_ = 0, peerLimit_ = 0;
  std::uint16_t plainVersion_ = kTls12;
};

}  // namespace orvane::tls
