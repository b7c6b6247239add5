// Address values, the IP literal parsers and the RFC 5952 text form of IPv6.
#include "tessik/common/net/address.h"

#include <cstring>

#include "tessik/common/errors/panic.h"
#include "tessik/common/log/log.h"

namespace tessik::net {

namespace {

// Builds, prints, compares and parses addresses held as a kind tag plus either 16 raw bytes or a
// name. ParseAddress tries the strict IPv4 parser, then the IPv6 one, and otherwise keeps the text
// as a domain, so parsing never fails. Sixteen-byte input goes through IPAddress, which folds
// IPv4-mapped values to IPv4, so both spellings compare and hash alike. The IPv6 factory does no
// such folding. Accessors panic when the kind does not fit, so callers check the kind first.
bool isAlphaNum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for a non-digit, so callers can use ">= 0" as the digit test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// The last twelve bytes of ip_ stay zero. Hash runs over all sixteen, so equal IPv4 addresses hash
// equally only while that padding is constant.
Address Address::IPv4(std::array<std::uint8_t, 4> ip) {
  Address a;
  a.kind_ = Kind::V4;
  std::memcpy(a.ip_.data(), ip.data(), 4);
  return a;
}

Address Address::IPv6(std::array<std::uint8_t, 16> ip) {
  Address a;
  a.kind_ = Kind::V6;
  a.ip_ = ip;
  return a;
}

Address Address::Domain(std::string_view name) {
  Address a;
  a.kind_ = Kind::Domain;
  a.domain_ = std::string(name);
  return a;
}

AddressFamily Address::Family() const {
  switch (kind_) {
    case Kind::V4:
      return AddressFamily::IPv4;
    case Kind::V6:
      return AddressFamily::IPv6;
    case Kind::Domain:
      return AddressFamily::Domain;
    default:
      errors::Panic("Calling Family() on an empty address.");
  }
}

std::span<const std::uint8_t> Address::IP() const {
  switch (kind_) {
    case Kind::V4:
      return {ip_.data(), 4};
    case Kind::V6:
      return {ip_.data(), 16};
    case Kind::Domain:
      errors::Panic("Calling IP() on a DomainAddress.");
    default:
      errors::Panic("Calling IP() on an empty address.");
  }
}

const std::string& Address::Domain() const {
  switch (kind_) {
    case Kind::Domain:
      return domain_;
    case Kind::V4:
      errors::Panic("Calling Domain() on an IPv4Address.");
    case Kind::V6:
      errors::Panic("Calling Domain() on an IPv6Address.");
    default:
      errors::Panic("Calling Domain() on an empty address.");
  }
}

std::string Address::String() const {
  switch (kind_) {
    case Kind::V4:
      return std::to_string(ip_[0]) + "." + std::to_string(ip_[1]) + "." + std::to_string(ip_[2]) + "." +
             std::to_string(ip_[3]);
    case Kind::V6: {
      // RFC 5952: lower case, no leading zeros, the longest run (>= 2) of zero groups as "::".
      std::uint16_t g[8];
      // Each group is two bytes in network order: 0x20, 0x01 become 0x2001.
      for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(ip_[2 * i] << 8 | ip_[2 * i + 1]);
      int bestStart = -1, bestLen = 0;
      for (int i = 0; i < 8;) {
        if (g[i] != 0) {
          ++i;
          continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 prints
        // as [2001:db8::1:0:0:1]. A single zero group is not shortened.
        if (j - i > bestLen && j - i >= 2) {
          bestStart = i;
          bestLen = j - i;
        }
        i = j;
      }
      std::string out = "[";
      for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
          out += "::";
          // The loop's own ++i then steps past the last group of the run.
          i += bestLen - 1;
          continue;
        }
        // The group right after the run needs no colon, as "::" already ends in one. With no run,
        // bestStart + bestLen is -1 and matches no index.
        if (i > 0 && i != bestStart + bestLen) out.push_back(':');
        char tmp[4];
        int n = 0;
        for (int shift = 12; shift >= 0; shift -= 4) {
          int d = (g[i] >> shift) & 0xF;
          // Drops leading zeros but keeps the last digit, so 0x0db8 gives "db8" and a zero group
          // gives "0".
          if (n == 0 && d == 0 && shift != 0) continue;
          tmp[n++] = kHex[d];
        }
        out.append(tmp, n);
      }
      out.push_back(']');
      return out;
    }
    case Kind::Domain:
      return domain_;
    default:
      return "";
  }
}

bool operator==(const Address& a, const Address& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Address::Kind::V4:
      return std::memcmp(a.ip_.data(), b.ip_.data(), 4) == 0;
    case Address::Kind::V6:
      return a.ip_ == b.ip_;
    case Address::Kind::Domain:
      return a.domain_ == b.domain_;
    default:
      return true;
  }
}

// Mixes in the kind, then either the name's hash or the sixteen bytes. It must use nothing that
// operator== ignores, or equal addresses could land in different hash buckets.
std::size_t Address::Hash() const {
  std::size_t h = static_cast<std::size_t>(kind_) * 0x9E3779B97F4A7C15ull;
  if (kind_ == Kind::Domain) return h ^ std::hash<std::string>{}(domain_);
  for (std::uint8_t b : ip_) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::optional<Address> IPAddress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) return Address::IPv4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
    if (mapped) return Address::IPv4({bytes[12], bytes[13], bytes[14], bytes[15]});
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), bytes.data(), 16);
    return Address::IPv6(ip);
  }
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  log::Record(Severity::Error, Error::New("invalid IP format: ", hex).WithCaller("common/net").AtError());
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    // Reading up to four digits lets the check below see a field that is too long, and keeps v at
    // 9999 or less so it cannot overflow.
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || v > 255) return std::nullopt;
    if (n > 1 && s[0] == '0') return std::nullopt;  // a leading zero could mean octal elsewhere
    out[field] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Fills out from the left and notes where "::" stood; once the text is used up, the bytes written
// after that point are shifted to the end. Anything malformed gives no value rather than a partial
// address.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  int i = 0;          // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (i < 16) {
    // A dotted IPv4 tail takes the last four bytes.
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && hexValue(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(hexValue(s[n]));
      ++n;
    }
    // The digits just scanned belong to an IPv4 field, not a hex group. Since s has not been
    // advanced, ParseIPv4 reads the tail again from its first digit.
    if (n < s.size() && s[n] == '.') {
      // Without "::" the tail has to follow exactly six groups, or the address would not come to
      // sixteen bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      std::memcpy(out.data() + i, v4->data(), 4);
      i += 4;
      s = {};
      break;
    }
    if (n == 0) return std::nullopt;
    if (n < s.size() && hexValue(s[n]) >= 0) return std::nullopt;  // more than four digits
    out[i] = static_cast<std::uint8_t>(v >> 8);
    out[i + 1] = static_cast<std::uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A group may be followed only by a colon with more text after it, so "1:" is refused while
    // "1::" goes on to the ellipsis branch.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" would leave the length of each gap ambiguous.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Eight groups are filled but text remains, as with a ninth group.
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // For "1::2", i is 4 and ellipsis is 2, so tail is 2: bytes 2-3 move to 14-15 and bytes 2-13
    // are cleared. The two regions can overlap when the gap is short, hence memmove.
    int tail = i - ellipsis;
    std::memmove(out.data() + 16 - tail, out.data() + ellipsis, tail);
    std::memset(out.data() + ellipsis, 0, 16 - tail - ellipsis);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

// Removes one pair of brackets, then trims white space only if an end character is not
// alphanumeric. Empty text becomes a domain with an empty name, which still counts as valid,
// unlike a default Address.
Address ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (!text.empty() && (!isAlphaNum(text.front()) || !isAlphaNum(text.back()))) text = trimSpace(text);
  if (auto v4 = ParseIPv4(text)) return Address::IPv4(*v4);
  // The dereference always has a value, because IPAddress refuses only lengths other than 4 and
  // 16.
  if (auto v6 = ParseIPv6(text)) return *IPAddress(*v6);
  return Address::Domain(text);
}

Address LocalHostIP() { return Address::IPv4({127, 0, 0, 1}); }
Address AnyIP() { return Address::IPv4({0, 0, 0, 0}); }
Address LocalHostIPv6() {
  std::array<std::uint8_t, 16> ip{};
  ip[15] = 1;
  return Address::IPv6(ip);
}
Address AnyIPv6() { return Address::IPv6({}); }

}  // namespace tessik::net
