// TLS 1.3 record layer.
#include "tls/record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvane::tls {
namespace {

// Frames, seals and opens TLS 1.3 records over byte buffers. Outgoing data goes through
// RecordLayer::WriteV, which cuts it into fragments, and on to RecordProtection::SealV once write
// keys are set; before that it is copied behind a plain header. Incoming records have their outer
// header checked, are decrypted by OpenV, and then have their inner type and length checked,
// through either Read or OpenInto. Each direction keeps its own secret, IV and sequence number, so
// records must be sealed and opened in wire order. OpenInto relies on SealedPlaintextRoom having
// accepted the same input first.
std::size_t headerLength(ByteSpan h) { return std::size_t{h[3]} << 8 | h[4]; }

void putHeader(Bytes& out, ContentType type, std::uint16_t version, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(version >> 8));
  out.push_back(static_cast<std::uint8_t>(version));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
}

}  // namespace

// Until 5 bytes are buffered the length field cannot be read, so the answer covers only the rest
// of the header and the caller must ask again. With 3 bytes buffered it returns 2; with just a
// header that declares 100 it returns 100.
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

void RecordProtection::install(ByteSpan secret) {
  // Copied before the old secret is wiped, so even a span pointing into secret_ would be read
  // intact.
  Bytes next(secret.begin(), secret.end());
  crypto::SecureZero(secret_);
  secret_ = std::move(next);
  TrafficKeys keys = DeriveTrafficKeys(*suite_, secret_);
  aead_ = crypto::Aead::Create(suite_->aead, keys.key);
  if (!aead_) std::abort();  // key length comes from our own suite table
  crypto::SecureZero(iv_);
  iv_ = std::move(keys.iv);
  crypto::SecureZero(keys.key);
  // The count restarts only together with a new key and IV; resetting it alone would repeat nonces
  // under the same key.
  seq_ = 0;
}

// The next secret is derived from the current one, which install then overwrites, so there is no
// way back. It must happen at the same record boundary at which the peer changes its key for this
// direction.
void RecordProtection::Update() { install(NextTrafficSecret(suite_->hash, secret_)); }

void RecordProtection::nonce(std::uint8_t out[12]) const {
  // RFC 8446 §5.3: the 64-bit sequence number, left-padded to the IV length, XORed with the IV.
  std::memcpy(out, iv_.data(), 12);
  // The low byte of the sequence lands in the last nonce byte: for seq_ 0x0102, out[11] is XORed
  // with 0x02 and out[10] with 0x01. The first four bytes stay those of the IV.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

void RecordProtection::Seal(ContentType type, ByteSpan content, Bytes& out) {
  SealV(type, std::span<const ByteSpan>(&content, 1), out);
}

void RecordProtection::SealV(ContentType type, std::span<const ByteSpan> content, Bytes& out) {
  if (seq_ == UINT64_MAX) std::abort();  // 2^64 records cannot happen before a key update
  std::size_t contentLen = 0;
  for (ByteSpan p : content) contentLen += p.size();
  const std::size_t innerLen = contentLen + 1;
  // An offset, because appending may move the buffer. For the same reason the content pieces must
  // not lie inside out.
  const std::size_t start = out.size();
  putHeader(out, ContentType::kApplicationData, kTls12, innerLen + crypto::kAeadTagSize);
  out.resize(start + kRecordHeaderSize + innerLen + crypto::kAeadTagSize);
  std::uint8_t* body = out.data() + start + kRecordHeaderSize;
  // The content is encrypted from where it lies; the inner type byte is the last piece.
  const std::uint8_t typeByte = static_cast<std::uint8_t>(type);
  // One slot more than the limit, for the type byte. Empty pieces are skipped and use no slot.
  ByteSpan pieces[kMaxSealPieces + 1];
  std::size_t n = 0;
  for (ByteSpan p : content)
    if (!p.empty()) {
      if (n == kMaxSealPieces) std::abort();  // RecordLayer::WriteV never gives more
      pieces[n++] = p;
    }
  pieces[n++] = ByteSpan(&typeByte, 1);
  std::uint8_t nonceBytes[12];
  nonce(nonceBytes);
  // The header already written to out is the additional data, so its length field has to be final
  // before sealing.
  bool ok = aead_->SealV(ByteSpan(nonceBytes, 12), ByteSpan(out.data() + start, kRecordHeaderSize),
                         std::span<const ByteSpan>(pieces, n),
                         std::span<std::uint8_t>(body, innerLen + crypto::kAeadTagSize));
  if (!ok) std::abort();
  ++seq_;
}

Result<ContentType> RecordProtection::Open(ByteSpan header, Bytes& body) {
  // In place: the body's plaintext part is the one piece (OpenV refuses a body too short first).
  const std::size_t plainLen = body.size() > crypto::kAeadTagSize ? body.size() - crypto::kAeadTagSize : 0;
  const std::span<std::uint8_t> plain[] = {std::span<std::uint8_t>(body.data(), plainLen)};
  auto opened = OpenV(header, body, plain);
  if (!opened) return opened.error();
  // Cuts off the type byte, the padding and the tag together.
  body.resize(opened->second);
  return opened->first;
}

Result<std::pair<ContentType, std::size_t>> RecordProtection::OpenV(ByteSpan header, ByteSpan body,
                                                                    std::span<const std::span<std::uint8_t>> outs) {
  if (body.size() < crypto::kAeadTagSize + 1)
    return MakeError(AlertDescription::kBadRecordMac, "record too short to be protected");
  std::uint8_t n[12];
  nonce(n);
  if (!aead_->OpenV(ByteSpan(n, 12), header, body, outs))
    return MakeError(AlertDescription::kBadRecordMac, "record authentication failed");
  // Advances only after authentication succeeds, so a failed record leaves the sequence where it
  // was.
  ++seq_;
  // RFC 8446 §5.4: strip zero padding; the last non-zero byte is the real content type.
  std::size_t end = body.size() - crypto::kAeadTagSize;
  // Walks the buffers from the last to the first, with end as the offset at which the current one
  // starts. With buffers of 10 and 6 bytes and 12 bytes of content, end goes from 16 to 10, the
  // type byte is found at j = 2, and the length returned is 12.
  for (std::size_t i = outs.size(); i-- > 0;) {
    auto o = outs[i];
    end -= o.size();
    for (std::size_t j = o.size(); j-- > 0;)
      if (o[j] != 0) return std::pair{static_cast<ContentType>(o[j]), end + j};
  }
  return MakeError(AlertDescription::kUnexpectedMessage, "record without content type");
}

void RecordLayer::SetReadProtection(const CipherSuiteInfo& suite, ByteSpan secret) {
  read_ = std::make_unique<RecordProtection>(suite, secret);
}

void RecordLayer::SetWriteProtection(const CipherSuiteInfo& suite, ByteSpan secret) {
  write_ = std::make_unique<RecordProtection>(suite, secret);
}

// A peer limit of 0 means none was set. A limit of 64 allows 63 content bytes once write keys
// exist and 64 before. The result must not be 0, since WriteV divides by it.
std::size_t RecordLayer::maxSendFragment() const {
  std::size_t n = kMaxPlaintext;
  // RFC 8449 §4: in TLS 1.3 the limit counts the content type byte (and padding) too.
  if (peerLimit_ && write_) n = std::min<std::size_t>(n, peerLimit_ - 1u);
  else if (peerLimit_) n = std::min<std::size_t>(n, peerLimit_);
  return n;
}

// Needs only the 5 header bytes, so Read can refuse a bad type or length without waiting for the
// body.
Status RecordLayer::checkHeader(ByteSpan in) const {
  const auto type = static_cast<ContentType>(in[0]);
  const std::size_t len = headerLength(in);
  if (type != ContentType::kChangeCipherSpec && type != ContentType::kAlert && type != ContentType::kHandshake &&
      type != ContentType::kApplicationData)
    return MakeError(AlertDescription::kUnexpectedMessage, "unknown record type");
  // The minor version byte is not checked, so both 0x0301 and 0x0303 pass.
  if (in[1] != 0x03) return MakeError(AlertDescription::kDecodeError, "not a TLS record");
  const bool sealed = read_ && type == ContentType::kApplicationData;
  if (len > (sealed ? kMaxCiphertext : kMaxPlaintext))
    return MakeError(AlertDescription::kRecordOverflow, "record too long");
  if (len == 0 && type != ContentType::kApplicationData)
    return MakeError(AlertDescription::kDecodeError, "empty record");
  return Ok{};
}

Status RecordLayer::checkOpened(ContentType type, std::size_t length) const {
  // Our limit counts the type byte, which length does not, hence the minus one: a limit of 16385
  // still allows the full 16384 bytes of content. Zero means no limit was announced.
  std::size_t limit = ownLimit_ ? std::min<std::size_t>(ownLimit_ - 1u, kMaxPlaintext) : kMaxPlaintext;
  if (length > limit) return MakeError(AlertDescription::kRecordOverflow, "record over our limit");
  if (type == ContentType::kChangeCipherSpec)
    return MakeError(AlertDescription::kUnexpectedMessage, "protected change_cipher_spec");
  if (length == 0 && type != ContentType::kApplicationData)
    return MakeError(AlertDescription::kUnexpectedMessage, "empty protected record");
  return Ok{};
}

Result<std::optional<Record>> RecordLayer::Read(ByteSpan in) {
  if (in.size() < kRecordHeaderSize) return std::optional<Record>{};
  if (auto h = checkHeader(in); !h) return h.error();
  const auto type = static_cast<ContentType>(in[0]);
  const std::size_t len = headerLength(in);
  if (in.size() < kRecordHeaderSize + len) return std::optional<Record>{};
  Record rec{type, Bytes(in.begin() + kRecordHeaderSize, in.begin() + kRecordHeaderSize + len),
             kRecordHeaderSize + len};
  // ChangeCipherSpec skips decryption and uses no sequence number. Once read keys exist, all other
  // records must arrive as application data, so a plaintext alert is refused too.
  if (read_ && type != ContentType::kChangeCipherSpec) {
    if (type != ContentType::kApplicationData)
      return MakeError(AlertDescription::kUnexpectedMessage, "plaintext record after keys changed");
    auto inner = read_->Open(in.first(kRecordHeaderSize), rec.content);
    if (!inner) return inner.error();
    rec.type = *inner;
    if (auto c = checkOpened(rec.type, rec.content.size()); !c) return c.error();
  } else if (!read_ && type == ContentType::kApplicationData) {
    return MakeError(AlertDescription::kUnexpectedMessage, "application data before keys");
  }
  return std::optional<Record>{std::move(rec)};
}

std::optional<std::size_t> RecordLayer::SealedPlaintextRoom(ByteSpan in) const {
  if (!read_ || RecordBytesNeeded(in) != 0 || static_cast<ContentType>(in[0]) != ContentType::kApplicationData)
    return std::nullopt;
  const std::size_t len = headerLength(in);
  // Too short to carry a tag: Read reports it.
  if (len < crypto::kAeadTagSize + 1 || len > kMaxCiphertext) return std::nullopt;
  return len - crypto::kAeadTagSize;
}

// Dereferences read_ and does not check that the record is complete; both are settled by
// SealedPlaintextRoom. The inner checks run after decryption, so on an error outs may already have
// been written to.
Result<OpenedRecord> RecordLayer::OpenInto(ByteSpan in, std::span<const std::span<std::uint8_t>> outs) {
  if (auto h = checkHeader(in); !h) return h.error();
  const std::size_t len = headerLength(in);
  auto opened = read_->OpenV(in.first(kRecordHeaderSize), in.subspan(kRecordHeaderSize, len), outs);
  if (!opened) return opened.error();
  if (auto c = checkOpened(opened->first, opened->second); !c) return c.error();
  return OpenedRecord{opened->first, opened->second, kRecordHeaderSize + len};
}

void RecordLayer::Write(ContentType type, ByteSpan data, Bytes& out) {
  WriteV(type, std::span<const ByteSpan>(&data, 1), out);
}

void RecordLayer::WriteV(ContentType type, std::span<const ByteSpan> data, Bytes& out) {
  const std::size_t frag = maxSendFragment();
  std::size_t total = 0;
  for (ByteSpan p : data) total += p.size();
  // Rounds up, and counts one record even for empty data: 20000 bytes at 16384 per record make 2.
  // Records cut short by the piece limit can exceed this count, in which case out simply grows.
  const std::size_t records = std::max<std::size_t>(1, (total + frag - 1) / frag);
  // One allocation for all of it: header, type byte and tag per record.
  out.reserve(out.size() + total + records * (kRecordHeaderSize + 1 + crypto::kAeadTagSize));
  // The read position across records: the current piece and how much of it is already sent. Pieces
  // of 10 and 20 bytes with a fragment limit of 16 give a record of 10 + 6, leaving piece 1 at
  // offset 6, then a record of 14.
  std::size_t piece = 0, offset = 0;
  do {
    // The next fragment, as the pieces (or parts of them) it spans.
    ByteSpan parts[kMaxSealPieces];
    std::size_t n = 0, size = 0;
    while (size < frag && piece < data.size() && n < kMaxSealPieces) {
      ByteSpan rest = data[piece].subspan(offset);
      std::size_t take = std::min(rest.size(), frag - size);
      if (take) parts[n++] = rest.first(take);
      size += take;
      offset += take;
      if (offset == data[piece].size()) {
        ++piece;
        offset = 0;
      }
    }
    if (write_) {
      write_->SealV(type, std::span<const ByteSpan>(parts, n), out);
    } else {
      putHeader(out, type, plainVersion_, size);
      for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), parts[i].begin(), parts[i].end());
    }
    total -= size;
  } while (total != 0);
}

void RecordLayer::WriteChangeCipherSpec(Bytes& out) {
  putHeader(out, ContentType::kChangeCipherSpec, kTls12, 1);
  out.push_back(1);
}

}  // namespace orvane::tls
