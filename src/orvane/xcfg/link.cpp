// Hand-written RFC 3986 reader for access links. It is deliberately narrower than a general URL
// parser: whatever it lets through ends up in the core configuration, where some text forms
// ("env:" names, file references) mean something to the loader, so a host must be a plain
// host name or an IP literal and nothing else.
#include "orvane/xcfg/link.h"

namespace orvane::xcfg {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexVal(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Percent-decoding as RFC 3986 defines it: "%" and two hex digits, nothing else. A "+" stays a
// "+": turning it into a blank is a rule of HTML forms, not of URLs, and would damage the
// base64 and hex values links carry.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isIPv4(std::string_view s) {
  int fields = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return false;
    ++fields;
    if (i == s.size()) return fields == 4;
    if (s[i] != '.' || fields == 4) return false;
    ++i;
  }
}

// The text form of RFC 4291 section 2.2, with an optional dotted IPv4 tail; no zone.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
    if (s.size() == 2) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && hexVal(s[i]) >= 0 && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      if (!isIPv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  return gap ? groups < 8 : groups == 8;
}

bool isHostName(std::string_view s) {
  for (char c : s)
    if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

LinkResult fail(std::string detail) {
  LinkResult r;
  r.error = LinkError{std::string(kBadLink), std::move(detail)};
  return r;
}

}  // namespace

std::string Link::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

std::string Link::QueryOr(std::string_view key, std::string_view fallback) const {
  std::string v = Query(key);
  return v.empty() ? std::string(fallback) : v;
}

LinkResult ParseLink(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fail("control character or blank in link");
  }
  constexpr std::string_view scheme = "vless://";
  if (text.size() < scheme.size()) return fail("not a vless link");
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return fail("not a vless link");
  }
  std::string_view rest = text.substr(scheme.size());

  std::size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);

  LinkResult r;
  Link& link = r.link;

  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("no user part");
  link.hasUser = true;
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo)
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%')) return fail("invalid character in user");
  std::string_view userName = userinfo.substr(0, userinfo.find(':'));
  auto user = percentDecode(userName);
  if (!user) return fail("invalid escape in user");
  link.user = std::move(*user);

  std::string_view hostport = authority.substr(at + 1);
  std::string_view portText;
  bool hasPortColon = false;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view literal = hostport.substr(1, close - 1);
    if (!isIPv6(literal)) return fail("invalid IPv6 literal");
    link.host = std::string(literal);
    link.ipv6 = true;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid text after IPv6 literal");
      hasPortColon = true;
      portText = after.substr(1);
    }
  } else {
    std::size_t colon = hostport.rfind(':');
    std::string_view hostText = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPortColon = true;
      portText = hostport.substr(colon + 1);
    }
    auto host = percentDecode(hostText);
    if (!host) return fail("invalid escape in host");
    if (!isHostName(*host)) return fail("host is not a host name or IP address");
    link.host = std::move(*host);
  }

  if (hasPortColon && !portText.empty()) {
    std::uint32_t port = 0;
    for (char c : portText) {
      if (!isDigit(c)) return fail("invalid port \":" + std::string(portText) + "\" after host");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) break;
    }
    if (port < 1 || port > 65535) return fail("invalid port range: " + std::string(portText));
    link.port = static_cast<std::uint16_t>(port);
  }

  std::size_t hash = tail.find('#');
  std::string_view beforeFragment = tail.substr(0, hash);
  std::size_t question = beforeFragment.find('?');
  if (question != std::string_view::npos) {
    std::string_view q = beforeFragment.substr(question + 1);
    while (!q.empty()) {
      std::size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      auto key = percentDecode(pair.substr(0, eq));
      auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      if (!key || !value) return fail("invalid escape in query");
      link.query.emplace_back(std::move(*key), std::move(*value));
    }
  }
  return r;
}

bool q0(const Link& link) { return link.user.empty() || link.Query("pbk").empty() || link.Query("sni").empty(); }

ServerResult Server(std::string_view text) {
  ServerResult out;
  LinkResult r = ParseLink(text);
  if (r.error) {
    out.error = std::move(r.error);
    return out;
  }
  if (r.link.host.empty()) {
    out.error = LinkError{std::string(kBadLink), "empty host"};
    return out;
  }
  std::string port = std::to_string(r.link.port.value_or(443));
  out.address = r.link.ipv6 ? "[" + r.link.host + "]:" + port : r.link.host + ":" + port;
  return out;
}

}  // namespace orvane::xcfg
