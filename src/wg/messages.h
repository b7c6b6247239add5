// The four tunnel messages and AmneziaWG's framing around them.
//
// With every obfuscation value at its default (no junk, no padding, headers 1..4) the datagrams are
// WireGuard's own. Otherwise: jc junk datagrams of jmin..jmax random bytes go before each
// initiation, s1 / s2 random bytes go in front of the initiation / response, and h1..h4 replace
// the four message types (the whole little-endian first word, reserved bytes included).
//
//   auto f = Classify(datagram, obf);        // nullopt: no message of ours (wrong size or header)
//   if (f->kind == Kind::kInitiation) auto m = DecodeInitiation(f->msg);
//   Bytes wire = Frame(EncodeInitiation(m, obf.h1), obf.s1);   // random padding in front
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wg/blake2s.h"

namespace orvane::wg {

struct Obfuscation {
  std::uint32_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  std::uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;
};
// Empty when usable; otherwise why not (headers must differ, jmin <= jmax, sizes bounded, and an
// initiation and a response must not share a padded size).
std::string ValidateObfuscation(const Obfuscation& o);
// Up to nine comma-separated decimal values in the order jc,jmin,jmax,s1,s2,h1,h2,h3,h4 (the tools'
// command lines); values left out keep their defaults. Nothing on anything else.
std::optional<Obfuscation> ParseObfuscationList(std::string_view text);

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + 16;
inline constexpr std::size_t kMaxJunk = 1280;
inline constexpr std::size_t kMaxJunkCount = 128;
inline constexpr std::size_t kMaxPadding = 1024;

using Tai64n = std::array<std::uint8_t, 12>;

struct Initiation {
  std::uint32_t sender = 0;
  Key32 ephemeral{};
  std::array<std::uint8_t, 48> encStatic{};
  std::array<std::uint8_t, 28> encTimestamp{};
  Mac16 mac1{}, mac2{};
};

struct Response {
  std::uint32_t sender = 0, receiver = 0;
  Key32 ephemeral{};
  std::array<std::uint8_t, 16> encNothing{};
  Mac16 mac1{}, mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 32> encCookie{};
};

struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};

enum class Kind { kInitiation, kResponse, kCookieReply, kTransport };
struct Framed {
  Kind kind;
  ByteSpan msg;  // the message itself, padding removed
};
std::optional<Framed> Classify(ByteSpan datagram, const Obfuscation& o);

std::array<std::uint8_t, kInitiationSize> EncodeInitiation(const Initiation& m, std::uint32_t type);
std::array<std::uint8_t, kResponseSize> EncodeResponse(const Response& m, std::uint32_t type);
std::array<std::uint8_t, kCookieReplySize> EncodeCookieReply(const CookieReply& m, std::uint32_t type);
// Decoders check the size only; the header was checked by Classify.
std::optional<Initiation> DecodeInitiation(ByteSpan msg);
std::optional<Response> DecodeResponse(ByteSpan msg);
std::optional<CookieReply> DecodeCookieReply(ByteSpan msg);
std::optional<TransportHeader> DecodeTransportHeader(ByteSpan msg);

// `padding` random bytes followed by the message.
Bytes Frame(ByteSpan msg, std::size_t padding);
// The junk datagrams that go before an initiation: jc of them, each jmin..jmax random bytes.
std::vector<Bytes> JunkPackets(const Obfuscation& o);

void PutLe32(std::uint8_t* p, std::uint32_t v);
std::uint32_t GetLe32(const std::uint8_t* p);
void PutLe64(std::uint8_t* p, std::uint64_t v);
std::uint64_t GetLe64(const std::uint8_t* p);

}  // namespace orvane::wg
