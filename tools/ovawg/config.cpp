#include "config.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>
#include <set>

#include "crypto/encoding.h"

namespace ovawg {
namespace {

template <class T>
bool Number(std::string_view s, T max, T* out) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = T(v);
  return true;
}

bool Key(std::string_view s, orvane::wg::Key32* out) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  std::string lower(s);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto b = orvane::crypto::HexDecode(lower);
  if (!b || b->size() != 32) return false;
  std::copy(b->begin(), b->end(), out->begin());
  return true;
}

bool Prefix(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string addr(s.substr(0, slash));
  unsigned bits = 0;
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return Number(s.substr(slash + 1), 32u, &bits);
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return Number(s.substr(slash + 1), 128u, &bits);
  return false;
}

}  // namespace

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> ParseHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = ParseIpv4(text.substr(0, colon));
  std::uint16_t port = 0;
  if (!addr || !Number(text.substr(colon + 1), std::uint16_t(65535), &port) || port == 0) return std::nullopt;
  return std::pair{*addr, port};
}

std::variant<Config, std::string> ParseConfig(std::string_view text) {
  Config c;
  std::set<std::string> seen;
  if (text.empty() || text.back() != '\n') return std::string("the text must end with a line feed");
  int line = 0;
  while (!text.empty()) {
    ++line;
    const auto nl = text.find('\n');
    const std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const std::string where = "line " + std::to_string(line) + ": ";
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) return where + "no key=value";
    const std::string key(l.substr(0, eq));
    const std::string_view v = l.substr(eq + 1);
    if (key != "allowed_ip" && !seen.insert(key).second) return where + key + " repeated";
    bool ok = true;
    auto& o = c.obf;
    if (key == "private_key") ok = Key(v, &c.privateKey);
    else if (key == "public_key") ok = Key(v, &c.publicKey);
    else if (key == "preshared_key") ok = Key(v, &c.presharedKey);
    else if (key == "endpoint") {
      auto hp = ParseHostPort(v);
      ok = hp.has_value();
      if (ok) c.endpointAddr = hp->first, c.endpointPort = hp->second;
    } else if (key == "persistent_keepalive_interval") ok = Number(v, std::uint16_t(65535), &c.keepalive);
    else if (key == "allowed_ip") {
      ok = Prefix(v);
      if (ok) c.allowedIps.emplace_back(v);
    } else if (key == "jc") ok = Number(v, 0xffffffffu, &o.jc);
    else if (key == "jmin") ok = Number(v, 0xffffffffu, &o.jmin);
    else if (key == "jmax") ok = Number(v, 0xffffffffu, &o.jmax);
    else if (key == "s1") ok = Number(v, 0xffffffffu, &o.s1);
    else if (key == "s2") ok = Number(v, 0xffffffffu, &o.s2);
    else if (key == "h1") ok = Number(v, 0xffffffffu, &o.h1);
    else if (key == "h2") ok = Number(v, 0xffffffffu, &o.h2);
    else if (key == "h3") ok = Number(v, 0xffffffffu, &o.h3);
    else if (key == "h4") ok = Number(v, 0xffffffffu, &o.h4);
    else return where + "unknown key " + key;
    if (!ok) return where + "bad value for " + key;
  }
  for (const char* required : {"private_key", "public_key", "endpoint"})
    if (!seen.count(required)) return std::string(required) + " missing";
  if (auto why = orvane::wg::ValidateObfuscation(c.obf); !why.empty()) return why;
  if (!orvane::wg::Identity::FromPrivate(c.privateKey)) return std::string("unusable private key");
  return c;
}

}  // namespace ovawg
