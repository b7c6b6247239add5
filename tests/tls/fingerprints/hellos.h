// Helpers for comparing ClientHellos: the golden captures of real browsers, GREASE-normalised
// lists, and extension bodies with their per-connection random parts masked.
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tls/messages.h"

namespace orvane::tls::testing {

inline bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }
inline std::uint16_t Norm(std::uint16_t v) { return IsGrease(v) ? 0x0a0a : v; }

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct CapturedHello {
  Bytes raw;  // handshake message, header included
  ClientHello hello;
};

// A golden file of tools/fingerprint-capture/capture: "hello <hex>" and "retry <hex> <hex>" lines.
struct Golden {
  std::vector<CapturedHello> hellos;                               // every first hello
  std::vector<std::pair<CapturedHello, CapturedHello>> retries;    // first and second hello
};

inline CapturedHello ParseCaptured(const std::string& hex) {
  CapturedHello c;
  c.raw = FromHex(hex);
  auto parsed = ParseClientHello(ByteSpan(c.raw).subspan(4));
  if (!parsed) throw std::runtime_error("golden hello does not parse");
  c.hello = std::move(*parsed);
  return c;
}

inline Golden ReadGolden(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/" + name + ".hellos");
  Golden g;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, a, b;
    f >> kind >> a >> b;
    if (kind == "hello") g.hellos.push_back(ParseCaptured(a));
    if (kind == "retry") {
      g.retries.emplace_back(ParseCaptured(a), ParseCaptured(b));
      g.hellos.push_back(g.retries.back().first);
    }
  }
  return g;
}

inline std::vector<std::uint16_t> Normalised(std::vector<std::uint16_t> v) {
  for (auto& x : v) x = Norm(x);
  return v;
}

inline std::vector<std::uint16_t> ExtensionTypes(const ClientHello& ch) {
  std::vector<std::uint16_t> out;
  for (const auto& e : ch.extensions) out.push_back(Norm(e.type));
  return out;
}

inline std::vector<std::uint16_t> U16s(ByteSpan data, bool oneByteLength) {
  auto l = oneByteLength ? ParseU16List8(data) : ParseU16List16(data);
  return l ? *l : std::vector<std::uint16_t>{};
}

inline std::vector<KeyShareEntry> Shares(const ClientHello& ch) {
  const Extension* e = ch.Find(ext::kKeyShare);
  if (!e) return {};
  auto l = ParseClientKeyShares(e->data);
  return l ? *l : std::vector<KeyShareEntry>{};
}

// The body with what a browser draws per connection zeroed: GREASE values, key share bytes, the
// GREASE ECH's config id, enc and payload (its length included, compared on its own), padding.
inline Bytes MaskedBody(const Extension& e) {
  WireWriter w;
  switch (e.type) {
    case ext::kSupportedGroups:
    case ext::kSignatureAlgorithms:
      return SerializeU16List16(Normalised(U16s(e.data, false)));
    case ext::kSupportedVersions:
      return SerializeU16List8(Normalised(U16s(e.data, true)));
    case ext::kKeyShare: {
      auto shares = ParseClientKeyShares(e.data);
      if (!shares) return e.data;
      for (auto& s : *shares) {
        s.group = Norm(s.group);
        std::fill(s.key.begin(), s.key.end(), 0);
      }
      return SerializeClientKeyShares(*shares);
    }
    case 0xfe0d: {
      if (e.data.size() < 8) return e.data;
      Bytes head(e.data.begin(), e.data.begin() + 5);  // type, KDF, AEAD
      std::size_t encLen = static_cast<std::size_t>(e.data[6] << 8 | e.data[7]);
      head.push_back(static_cast<std::uint8_t>(encLen));
      return head;
    }
    case ext::kPadding:
      return {};
    default:
      return IsGrease(e.type) ? Bytes(e.data.size(), 0) : e.data;
  }
}

// Every extension as (type, masked body), in type order: the same set and the same bodies.
inline std::vector<std::pair<std::uint16_t, Bytes>> MaskedExtensions(const ClientHello& ch, bool maskEchAead = false) {
  std::vector<std::pair<std::uint16_t, Bytes>> out;
  for (const auto& e : ch.extensions) {
    Bytes b = MaskedBody(e);
    if (maskEchAead && e.type == 0xfe0d && b.size() >= 5) b[3] = b[4] = 0;
    out.emplace_back(Norm(e.type), std::move(b));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Length of the GREASE ECH payload, or 0.
inline std::size_t EchPayloadLength(const ClientHello& ch) {
  const Extension* e = ch.Find(0xfe0d);
  if (!e || e->data.size() < 8) return 0;
  std::size_t encLen = static_cast<std::size_t>(e->data[6] << 8 | e->data[7]);
  if (e->data.size() < 10 + encLen) return 0;
  return static_cast<std::size_t>(e->data[8 + encLen] << 8 | e->data[9 + encLen]);
}

}  // namespace orvane::tls::testing
