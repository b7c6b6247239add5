#include "config_check.h"

#include <arpa/inet.h>

#include <vector>

namespace ovawg {
namespace {

bool isLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Decimal without sign or leading zeros, at most 2^32 - 1.
bool isU32(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return v <= 0xffffffffull;
}

bool isIPv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

}  // namespace

std::string CheckConfig(std::string_view text) {
  if (text.empty() || text.back() != '\n') return "the text does not end with a line feed";
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() != 14) return "expected 14 lines, found " + std::to_string(lines.size());
  auto value = [&](size_t i, std::string_view key, std::string_view* out) {
    std::string_view l = lines[i];
    if (l.size() <= key.size() || l.substr(0, key.size()) != key || l[key.size()] != '=') return false;
    *out = l.substr(key.size() + 1);
    return true;
  };
  auto bad = [&](size_t i) { return "line " + std::to_string(i + 1) + " is wrong: " + std::string(lines[i]); };
  std::string_view v;
  if (!value(0, "private_key", &v) || !isLowerHex(v, 64)) return bad(0);
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"jc", "4"}, {"jmin", "40"}, {"jmax", "70"}, {"s1", "52"}, {"s2", "87"}};
  for (size_t i = 0; i < 5; ++i)
    if (!value(1 + i, fixed[i].first, &v) || v != fixed[i].second) return bad(1 + i);
  const std::string_view headers[] = {"h1", "h2", "h3", "h4"};
  for (size_t i = 0; i < 4; ++i)
    if (!value(6 + i, headers[i], &v) || !isU32(v)) return bad(6 + i);
  if (!value(10, "public_key", &v) || !isLowerHex(v, 64)) return bad(10);
  if (!value(11, "endpoint", &v) || v.size() < 5 || v.substr(v.size() - 4) != ":443" ||
      !isIPv4(v.substr(0, v.size() - 4)))
    return bad(11);
  if (!value(12, "persistent_keepalive_interval", &v) || v != "25") return bad(12);
  if (!value(13, "allowed_ip", &v) || v != "0.0.0.0/0") return bad(13);
  return {};
}

bool CheckTunnelAddress(std::string_view text) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 16) == ((10u << 8) | 66u);
}

bool ParseListen(std::string_view text, uint16_t* port) {
  constexpr std::string_view host = "127.0.0.1:";
  if (text.size() <= host.size() || text.substr(0, host.size()) != host) return false;
  std::string_view p = text.substr(host.size());
  if (p.size() > 5 || (p.size() > 1 && p[0] == '0')) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = uint16_t(v);
  return true;
}

}  // namespace ovawg
