/*
 * Turns handshake, cookie and transport messages into little-endian wire bytes and back, and
 * handles the junk and padding around them. An incoming datagram goes through Classify, which
 * skips the padding and returns a view into the caller's buffer, and then to the decoder for its
 * kind. Outgoing messages are encoded with a type word chosen by the caller, then framed.
 */
#include "wg/messages.h"

#include <charconv>
#include <cstring>
#include <set>

#include "crypto/random.h"

namespace orvane::wg {

std::optional<Obfuscation> ParseObfuscationList(std::string_view text) {
  Obfuscation o;
  std::uint32_t* fields[] = {&o.jc, &o.jmin, &o.jmax, &o.s1, &o.s2, &o.h1, &o.h2, &o.h3, &o.h4};
  if (text.empty()) return o;
  for (std::size_t i = 0;; ++i) {
    if (i == std::size(fields)) return std::nullopt;
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), *fields[i]);
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size()) return std::nullopt;
    if (comma == std::string_view::npos) return o;
    text.remove_prefix(comma + 1);
  }
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint32_t GetLe32(const std::uint8_t* p) {
  // Widening comes before the shift because p[3] << 24 as a promoted int could reach the sign bit.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint64_t GetLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string ValidateObfuscation(const Obfuscation& o) {
  if (std::set<std::uint32_t>{o.h1, o.h2, o.h3, o.h4}.size() != 4) return "h1..h4 must differ";
  if (o.jc > kMaxJunkCount) return "jc too large";
  // JunkPackets subtracts jmin from jmax, so this must hold before it runs.
  if (o.jmin > o.jmax) return "jmin above jmax";
  if (o.jmax > kMaxJunk) return "jmax too large";
  if (o.jc > 0 && o.jmin == 0) return "jmin must be positive when jc is";
  if (o.s1 > kMaxPadding || o.s2 > kMaxPadding) return "s1/s2 too large";
  // s1 = 0 with s2 = 56 would make both datagrams 148 bytes, leaving Classify only the header
  // words to tell them apart.
  if (o.s1 + kInitiationSize == o.s2 + kResponseSize) return "s1 + 56 must differ from s2";
  return {};
}

std::optional<Framed> Classify(ByteSpan d, const Obfuscation& o) {
  auto headerAt = [&](std::size_t off, std::uint32_t h) {
    return d.size() > off + 4 && GetLe32(d.data() + off) == h;
  };
  // The padded kinds go first, so exact size and inner header decide before random padding that
  // happens to equal h3 or h4 is looked at.
  if (d.size() == o.s1 + kInitiationSize && headerAt(o.s1, o.h1))
    return Framed{Kind::kInitiation, d.subspan(o.s1)};
  if (d.size() == o.s2 + kResponseSize && headerAt(o.s2, o.h2))
    return Framed{Kind::kResponse, d.subspan(o.s2)};
  if (d.size() == kCookieReplySize && headerAt(0, o.h3)) return Framed{Kind::kCookieReply, d};
  if (d.size() >= kTransportMinSize && headerAt(0, o.h4)) return Framed{Kind::kTransport, d};
  return std::nullopt;
}

// The fields add up to 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148. The MACs are copied as they stand;
// MacStamper::Stamp overwrites those last 32 bytes afterwards.
std::array<std::uint8_t, kInitiationSize> EncodeInitiation(const Initiation& m, std::uint32_t type) {
  std::array<std::uint8_t, kInitiationSize> b{};
  PutLe32(&b[0], type);
  PutLe32(&b[4], m.sender);
  std::memcpy(&b[8], m.ephemeral.data(), 32);
  std::memcpy(&b[40], m.encStatic.data(), 48);
  std::memcpy(&b[88], m.encTimestamp.data(), 28);
  std::memcpy(&b[116], m.mac1.data(), 16);
  std::memcpy(&b[132], m.mac2.data(), 16);
  return b;
}

std::optional<Initiation> DecodeInitiation(ByteSpan b) {
  if (b.size() != kInitiationSize) return std::nullopt;
  Initiation m;
  m.sender = GetLe32(&b[4]);
  std::memcpy(m.ephemeral.data(), &b[8], 32);
  std::memcpy(m.encStatic.data(), &b[40], 48);
  std::memcpy(m.encTimestamp.data(), &b[88], 28);
  std::memcpy(m.mac1.data(), &b[116], 16);
  std::memcpy(m.mac2.data(), &b[132], 16);
  return m;
}

std::array<std::uint8_t, kResponseSize> EncodeResponse(const Response& m, std::uint32_t type) {
  std::array<std::uint8_t, kResponseSize> b{};
  PutLe32(&b[0], type);
  PutLe32(&b[4], m.sender);
  // PeerTable::Receive reads this index at offset 8 straight from the wire, so the two must change
  // together.
  PutLe32(&b[8], m.receiver);
  std::memcpy(&b[12], m.ephemeral.data(), 32);
  std::memcpy(&b[44], m.encNothing.data(), 16);
  std::memcpy(&b[60], m.mac1.data(), 16);
  std::memcpy(&b[76], m.mac2.data(), 16);
  return b;
}

std::optional<Response> DecodeResponse(ByteSpan b) {
  if (b.size() != kResponseSize) return std::nullopt;
  Response m;
  m.sender = GetLe32(&b[4]);
  m.receiver = GetLe32(&b[8]);
  std::memcpy(m.ephemeral.data(), &b[12], 32);
  std::memcpy(m.encNothing.data(), &b[44], 16);
  std::memcpy(m.mac1.data(), &b[60], 16);
  std::memcpy(m.mac2.data(), &b[76], 16);
  return m;
}

std::array<std::uint8_t, kCookieReplySize> EncodeCookieReply(const CookieReply& m, std::uint32_t type) {
  std::array<std::uint8_t, kCookieReplySize> b{};
  PutLe32(&b[0], type);
  PutLe32(&b[4], m.receiver);
  std::memcpy(&b[8], m.nonce.data(), 24);
  std::memcpy(&b[32], m.encCookie.data(), 32);
  return b;
}

std::optional<CookieReply> DecodeCookieReply(ByteSpan b) {
  if (b.size() != kCookieReplySize) return std::nullopt;
  CookieReply m;
  m.receiver = GetLe32(&b[4]);
  std::memcpy(m.nonce.data(), &b[8], 24);
  // 16 bytes of cookie and a 16-byte tag.
  std::memcpy(m.encCookie.data(), &b[32], 32);
  return m;
}

std::optional<TransportHeader> DecodeTransportHeader(ByteSpan b) {
  // 32 bytes is the header plus a bare tag, the exact size of a keep-alive.
  if (b.size() < kTransportMinSize) return std::nullopt;
  return TransportHeader{GetLe32(&b[4]), GetLe64(&b[8])};
}

Bytes Frame(ByteSpan msg, std::size_t padding) {
  Bytes out = padding ? crypto::RandomBytes(padding) : Bytes{};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

std::vector<Bytes> JunkPackets(const Obfuscation& o) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < o.jc; ++i) {
    // With 50..1000 the bound is 951, so jmax itself can be drawn; the 64-bit cast keeps the + 1
    // from wrapping.
    const std::size_t n = o.jmin + crypto::RandomBelow(std::uint64_t(o.jmax) - o.jmin + 1);
    out.push_back(crypto::RandomBytes(n));
  }
  return out;
}

}  // namespace orvane::wg
