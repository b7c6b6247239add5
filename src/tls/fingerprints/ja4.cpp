// JA4: protocol, version, SNI, counts and ALPN in clear; the sorted cipher suites and the sorted
// extensions (without SNI and ALPN) followed by the signature algorithms in wire order, each as a
// truncated SHA-256 of their comma-separated hex.
#include "tls/fingerprints/ja4.h"

#include <algorithm>
#include <cstdio>

#include "crypto/sha.h"

namespace orvane::tls {
namespace {

bool isGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string hex4(std::uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

std::string joined(const std::vector<std::uint16_t>& v) {
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : ",") + hex4(x);
  return s;
}

std::string hash12(const std::string& s) {
  auto d = crypto::Sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::vector<std::uint16_t> u16List(const ClientHello& ch, std::uint16_t type, bool oneBytePrefix) {
  const Extension* e = ch.Find(type);
  if (!e) return {};
  auto l = oneBytePrefix ? ParseU16List8(e->data) : ParseU16List16(e->data);
  std::vector<std::uint16_t> out;
  if (l)
    for (auto v : *l)
      if (!isGrease(v)) out.push_back(v);
  return out;
}

std::string versionCode(const ClientHello& ch) {
  std::uint16_t v = ch.legacyVersion;
  if (ch.Find(ext::kSupportedVersions)) {
    auto vs = u16List(ch, ext::kSupportedVersions, true);
    v = vs.empty() ? 0 : *std::max_element(vs.begin(), vs.end());
  }
  switch (v) {
    case 0x0304: return "13";
    case 0x0303: return "12";
    case 0x0302: return "11";
    case 0x0301: return "10";
    case 0x0300: return "s3";
    case 0x0002: return "s2";
    default: return "00";
  }
}

std::string alpnCode(const ClientHello& ch) {
  const Extension* e = ch.Find(ext::kAlpn);
  if (!e) return "00";
  auto l = ParseProtocolList(e->data);
  if (!l || l->empty() || (*l)[0].empty()) return "00";
  const std::string& p = (*l)[0];
  auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
  if (alnum(p.front()) && alnum(p.back())) return std::string{p.front(), p.back()};
  static const char* digits = "0123456789abcdef";
  return std::string{digits[static_cast<unsigned char>(p.front()) >> 4],
                     digits[static_cast<unsigned char>(p.back()) & 15]};
}

struct Parts {
  std::string a, ciphers, exts;
};

Parts parts(const ClientHello& ch) {
  std::vector<std::uint16_t> suites, exts;
  for (auto s : ch.cipherSuites)
    if (!isGrease(s)) suites.push_back(s);
  std::size_t extCount = 0;
  for (const auto& e : ch.extensions) {
    if (isGrease(e.type)) continue;
    ++extCount;
    if (e.type != ext::kServerName && e.type != ext::kAlpn) exts.push_back(e.type);
  }
  std::sort(suites.begin(), suites.end());
  std::sort(exts.begin(), exts.end());
  char counts[8];
  std::snprintf(counts, sizeof counts, "%02zu%02zu", std::min<std::size_t>(suites.size(), 99),
                std::min<std::size_t>(extCount, 99));
  Parts p;
  p.a = "t" + versionCode(ch) + (ch.Find(ext::kServerName) ? "d" : "i") + counts + alpnCode(ch);
  p.ciphers = joined(suites);
  p.exts = joined(exts);
  auto sigs = u16List(ch, ext::kSignatureAlgorithms, false);
  if (!sigs.empty()) p.exts += "_" + joined(sigs);
  return p;
}

}  // namespace

std::string Ja4(const ClientHello& hello) {
  Parts p = parts(hello);
  return p.a + "_" + (p.ciphers.empty() ? "000000000000" : hash12(p.ciphers)) + "_" +
         (p.exts.empty() ? "000000000000" : hash12(p.exts));
}

std::string Ja4Raw(const ClientHello& hello) {
  Parts p = parts(hello);
  return p.a + "_" + p.ciphers + "_" + p.exts;
}

}  // namespace orvane::tls
