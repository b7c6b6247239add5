// TLS 1.3 record layer.
#include "tls/record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvane::tls {
namespace {

// Frames outgoing bytes as TLS records and cuts incoming bytes back into records, sealing or
// opening them once traffic keys are set. RecordLayer holds one RecordProtection per direction, so
// reading and writing can change keys at different moments. Write splits its data by
// maxSendFragment and hands each piece to Seal; Read checks the header, waits for the whole body
// and passes it to Open. Each RecordProtection counts its own records, so both peers must process
// them in the same order without gaps.
std::size_t headerLength(ByteSpan h) { return std::size_t{h[3]} << 8 | h[4]; }

void putHeader(Bytes& out, ContentType type, std::uint16_t version, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(version >> 8));
  out.push_back(static_cast<std::uint8_t>(version));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
}

}  // namespace

// The length field is readable only once the header is complete, so a reader may have to ask
// twice. With 2 bytes buffered the answer is 3; with a bare header announcing 100 bytes it is 100.
std::size_t RecordBytesNeeded(ByteSpan buffered) {
  if (buffered.size() < kRecordHeaderSize) return kRecordHeaderSize - buffered.size();
  std::size_t total = kRecordHeaderSize + headerLength(buffered);
  return buffered.size() >= total ? 0 : total - buffered.size();
}

RecordProtection::RecordProtection(const CipherSuiteInfo& suite, ByteSpan trafficSecret) : suite_(&suite) {
  install(trafficSecret);
}

RecordProtection::~RecordProtection() {
  crypto::SecureZero(iv_);
  crypto::SecureZero(secret_);
}

// Shared by the constructor and Update. The new secret is copied before the old one is wiped, so a
// span that points into secret_ is still read correctly.
void RecordProtection::install(ByteSpan secret) {
  Bytes next(secret.begin(), secret.end());
  crypto::SecureZero(secret_);
  secret_ = std::move(next);
  TrafficKeys keys = DeriveTrafficKeys(*suite_, secret_);
  aead_ = crypto::Aead::Create(suite_->aead, keys.key);
  if (!aead_) std::abort();  // key length comes from our own suite table
  crypto::SecureZero(iv_);
  iv_ = std::move(keys.iv);
  crypto::SecureZero(keys.key);
  // The count restarts with every new key and IV. The peer does the same, so carrying the old
  // count over would make the next record fail authentication.
  seq_ = 0;
}

void RecordProtection::Update() { install(NextTrafficSecret(suite_->hash, secret_)); }

void RecordProtection::nonce(std::uint8_t out[12]) const {
  // RFC 8446 §5.3: the 64-bit sequence number, left-padded to the IV length, XORed with the IV.
  std::memcpy(out, iv_.data(), 12);
  // Byte 11 takes the lowest eight bits and byte 4 the highest; bytes 0 to 3 keep the plain IV.
  // For seq_ 0x0102, out[11] is XORed with 0x02 and out[10] with 0x01.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

void RecordProtection::Seal(ContentType type, ByteSpan content, Bytes& out) {
  if (seq_ == UINT64_MAX) std::abort();  // 2^64 records cannot happen before a key update
  // The extra byte holds the real content type, which travels encrypted behind the content; the
  // outer header shows application data whatever the type is.
  const std::size_t innerLen = content.size() + 1;
  const std::size_t start = out.size();
  putHeader(out, ContentType::kApplicationData, kTls12, innerLen + crypto::kAeadTagSize);
  out.resize(start + kRecordHeaderSize + innerLen + crypto::kAeadTagSize);
  // Taken after the resize, which may move the buffer.
  std::uint8_t* body = out.data() + start + kRecordHeaderSize;
  if (!content.empty()) std::memmove(body, content.data(), content.size());
  body[content.size()] = static_cast<std::uint8_t>(type);
  std::uint8_t n[12];
  nonce(n);
  // The header is authenticated along with the content, so it must already carry the final length,
  // tag included.
  bool ok = aead_->Seal(ByteSpan(n, 12), ByteSpan(out.data() + start, kRecordHeaderSize), ByteSpan(body, innerLen),
                        std::span<std::uint8_t>(body, innerLen + crypto::kAeadTagSize));
  if (!ok) std::abort();
  ++seq_;
}

Result<ContentType> RecordProtection::Open(ByteSpan header, Bytes& body) {
  // The smallest valid body is a tag plus the content type byte.
  if (body.size() < crypto::kAeadTagSize + 1)
    return MakeError(AlertDescription::kBadRecordMac, "record too short to be protected");
  std::uint8_t n[12];
  nonce(n);
  std::size_t plainLen = body.size() - crypto::kAeadTagSize;
  if (!aead_->Open(ByteSpan(n, 12), header, body, std::span<std::uint8_t>(body.data(), plainLen)))
    return MakeError(AlertDescription::kBadRecordMac, "record authentication failed");
  // Reached only after authentication succeeds, so a rejected record does not advance the count.
  ++seq_;
  body.resize(plainLen);
  // RFC 8446 §5.4: strip zero padding; the last non-zero byte is the real content type.
  while (!body.empty() && body.back() == 0) body.pop_back();
  if (body.empty()) return MakeError(AlertDescription::kUnexpectedMessage, "record without content type");
  auto type = static_cast<ContentType>(body.back());
  body.pop_back();
  return type;
}

void RecordLayer::SetReadProtection(const CipherSuiteInfo& suite, ByteSpan secret) {
  read_ = std::make_unique<RecordProtection>(suite, secret);
}

void RecordLayer::SetWriteProtection(const CipherSuiteInfo& suite, ByteSpan secret) {
  write_ = std::make_unique<RecordProtection>(suite, secret);
}

std::size_t RecordLayer::maxSendFragment() const {
  // A peer limit of 0 means none was set. With a limit of 1000, fragments hold 999 bytes once
  // write keys exist and 1000 before that.
  std::size_t n = kMaxPlaintext;
  // RFC 8449 §4: in TLS 1.3 the limit counts the content type byte (and padding) too.
  if (peerLimit_ && write_) n = std::min<std::size_t>(n, peerLimit_ - 1u);
  else if (peerLimit_) n = std::min<std::size_t>(n, peerLimit_);
  return n;
}

Result<std::optional<Record>> RecordLayer::Read(ByteSpan in) {
  if (in.size() < kRecordHeaderSize) return std::optional<Record>{};
  const auto type = static_cast<ContentType>(in[0]);
  const std::size_t len = headerLength(in);
  if (type != ContentType::kChangeCipherSpec && type != ContentType::kAlert && type != ContentType::kHandshake &&
      type != ContentType::kApplicationData)
    return MakeError(AlertDescription::kUnexpectedMessage, "unknown record type");
  if (in[1] != 0x03) return MakeError(AlertDescription::kDecodeError, "not a TLS record");
  // Protected records have the outer type application data; they alone get the larger bound, which
  // leaves room for the type byte, tag and padding.
  const bool sealed = read_ && type == ContentType::kApplicationData;
  if (len > (sealed ? kMaxCiphertext : kMaxPlaintext))
    return MakeError(AlertDescription::kRecordOverflow, "record too long");
  if (len == 0 && type != ContentType::kApplicationData)
    return MakeError(AlertDescription::kDecodeError, "empty record");
  // The header checks come first, so a bad type or length is refused without waiting for the body.
  if (in.size() < kRecordHeaderSize + len) return std::optional<Record>{};
  Record rec{type, Bytes(in.begin() + kRecordHeaderSize, in.begin() + kRecordHeaderSize + len),
             kRecordHeaderSize + len};
  // A change_cipher_spec record skips decryption and therefore does not use up a sequence number.
  if (read_ && type != ContentType::kChangeCipherSpec) {
    if (!sealed) return MakeError(AlertDescription::kUnexpectedMessage, "plaintext record after keys changed");
    auto inner = read_->Open(in.first(kRecordHeaderSize), rec.content);
    if (!inner) return inner.error();
    rec.type = *inner;
    // The announced limit counts the type byte, which Open has already removed: a limit of 1000
    // allows 999 content bytes. The zero test keeps an unset limit from wrapping around.
    std::size_t limit = ownLimit_ ? std::min<std::size_t>(ownLimit_ - 1u, kMaxPlaintext) : kMaxPlaintext;
    if (rec.content.size() > limit) return MakeError(AlertDescription::kRecordOverflow, "record over our limit");
    if (rec.type == ContentType::kChangeCipherSpec)
      return MakeError(AlertDescription::kUnexpectedMessage, "protected change_cipher_spec");
    if (rec.content.empty() && rec.type != ContentType::kApplicationData)
      return MakeError(AlertDescription::kUnexpectedMessage, "empty protected record");
  } else if (!read_ && type == ContentType::kApplicationData) {
    return MakeError(AlertDescription::kUnexpectedMessage, "application data before keys");
  }
  return std::optional<Record>{std::move(rec)};
}

void RecordLayer::Write(ContentType type, ByteSpan data, Bytes& out) {
  const std::size_t frag = maxSendFragment();
  // The body runs at least once, so empty data still yields one record. With a fragment limit of
  // 16384, 20000 bytes become records of 16384 and 3616.
  do {
    std::size_t n = std::min(frag, data.size());
    if (write_) {
      write_->Seal(type, data.first(n), out);
    } else {
      putHeader(out, type, plainVersion_, n);
      out.insert(out.end(), data.begin(), data.begin() + n);
    }
    data = data.subspan(n);
  } while (!data.empty());
}

void RecordLayer::WriteChangeCipherSpec(Bytes& out) {
  putHeader(out, ContentType::kChangeCipherSpec, kTls12, 1);
  out.push_back(1);
}

}  // namespace orvane::tls
