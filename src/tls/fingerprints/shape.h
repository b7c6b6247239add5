// What a browser's ClientHello is made of, as data: the catalog (catalog.cpp) fills one HelloShape
// per fingerprint and the builder (builder.cpp) turns it into a fresh hello per connection.
// Internal to the fingerprint module.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tls/fingerprints/fingerprint.h"

namespace orvane::tls::fp {

// In a list of code points: "this connection's GREASE value for this list" (RFC 8701).
inline constexpr std::uint16_t kGrease = 0x0a0a;

// How one extension's body comes about.
enum class Body : std::uint8_t {
  kGreaseFirst,   // RFC 8701 extension, empty body (BoringSSL's first)
  kGreaseLast,    // RFC 8701 extension, one zero byte; its value differs from the first's
  kServerName,    // left out when there is no name
  kFixed,         // `hex` as it stands
  kGroups,        // HelloShape::groups
  kKeyShare,      // a share per HelloShape::keyShares (kGrease: one zero byte)
  kVersions,      // HelloShape::versions
  kSigAlgs,       // HelloShape::sigAlgs
  kAlpn,          // HelloShape::alpn; left out when that is empty
  kAlps,          // HelloShape::alps (under the extension's own code point, old or new)
  kCertCompression,  // HelloShape::certCompression
  kEchGrease,     // an ECH outer extension that no server can open (HelloShape::ech)
  kPadding,       // RFC 7685, BoringSSL's rule: only a hello of 256..511 bytes is padded to 512
};

struct ExtensionShape {
  std::uint16_t type;
  Body body;
  std::string_view hex = {};  // kFixed only
};

// GREASE ECH as a browser sends it when it has no ECH configuration for the server.
struct EchGreaseShape {
  std::vector<std::uint16_t> aeads;        // one drawn per connection (HPKE AEAD ids)
  std::vector<std::uint16_t> payloadSizes; // one drawn per connection, AEAD tag included
};

struct HelloShape {
  std::vector<std::uint16_t> cipherSuites;
  std::vector<ExtensionShape> extensions;  // wire order before any shuffle
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> keyShares;
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> sigAlgs;
  std::vector<std::uint16_t> certCompression;
  std::vector<std::string_view> alpn;
  std::vector<std::string_view> alps;
  EchGreaseShape ech;
  // Chrome's per-connection permutation of every extension but GREASE, padding and pre_shared_key.
  bool shuffle = false;
};

// The shape behind a catalog entry; randomized entries derive theirs from their process-wide seed.
const HelloShape& ShapeOf(const Fingerprint& fp);

// Builds one hello from a shape (exposed for the randomized entries and the tests).
Result<FingerprintHello> BuildFromShape(const HelloShape& shape, std::string_view serverName);

// A randomized shape derived from `seed`: TLS 1.3 is always the highest version and P-256 is never
// the first key share.
HelloShape RandomizedShape(std::uint64_t seed, bool alpn);

}  // namespace orvane::tls::fp
