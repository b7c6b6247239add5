// Set-Cookie parsing for the one cookie the program keeps.
#include "orvane/api/session_cookie.h"

#include <algorithm>
#include <charconv>

namespace orvane {
namespace {

// Line ends are cut only at the back. The result is a view into the caller's text, so it must not
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 6265 cookie-octet: the value goes back into a Cookie header, so nothing else may pass.
bool cookieOctets(std::string_view v) {
  // Left out are the double quote (0x22), comma (0x2c), semicolon (0x3b), backslash (0x5c),
  // spaces, control characters and bytes above 0x7e.
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
           (c >= 0x5d && c <= 0x7e);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> sessionFromSetCookie(std::string_view sc) {
  size_t semi = sc.find(';');
  std::string_view pair = trim(sc.substr(0, semi));
  size_t eq = pair.find('=');
  // The cookie name must match in exact case, unlike the attribute names below.
  if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != kSessionCookie) return std::nullopt;
  std::string_view value = trim(pair.substr(eq + 1));
  // The quotes go before the alphabet check, which would refuse them. A lone quote is shorter than
  // two characters, so it stays and the value is rejected.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!cookieOctets(value)) return std::nullopt;

  bool expired = value.empty();
  // Each pass drops the text up to the last semicolon found and reads one attribute, until none is
  // left.
  while (semi != std::string_view::npos) {
    sc = sc.substr(semi + 1);
    semi = sc.find(';');
    std::string_view attr = trim(sc.substr(0, semi));
    size_t aeq = attr.find('=');
    if (aeq == std::string_view::npos || !iequals(trim(attr.substr(0, aeq)), "max-age")) continue;
    std::string_view n = trim(attr.substr(aeq + 1));
    long long secs = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), secs);
    // The number must fill the whole attribute value: "0" and "-1" expire the session, while "0x"
    // or an overflowing number is ignored.
    if (ec == std::errc() && end == n.data() + n.size() && secs <= 0) expired = true;
  }
  return expired ? std::string() : std::string(value);
}

}  // namespace orvane
