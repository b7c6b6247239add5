// VLESS user ids: a UUID in text form, or any short text mapped to a name-based UUID (RFC 4122
// version 5 in the nil namespace) so that a password-like id still gives a stable UUID.
#include <array>
#include <cstdint>

#include "crypto/sha.h"
#include "tessik/infra/conf/builders.h"

namespace tessik::conf {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string canonical(const std::array<std::uint8_t, 16>& b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::string> ParseUUID(std::string_view text) {
  std::array<std::uint8_t, 16> b{};
  if (text.size() >= 32 && text.size() <= 36) {
    static constexpr int groups[5] = {8, 4, 4, 4, 12};
    std::size_t pos = 0, out = 0;
    for (int g : groups) {
      if (pos < text.size() && text[pos] == '-') ++pos;
      if (pos + static_cast<std::size_t>(g) > text.size()) return errors::New("invalid UUID: ", text);
      for (int i = 0; i < g; i += 2) {
        int hi = hexVal(text[pos + i]), lo = hexVal(text[pos + i + 1]);
        if (hi < 0 || lo < 0) {
          char bad = hi < 0 ? text[pos + i] : text[pos + i + 1];
          return errors::New("invalid hex digit: ", std::string(1, bad));
        }
        b[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      pos += static_cast<std::size_t>(g);
    }
    if (pos != text.size()) return errors::New("invalid UUID: ", text);
    return canonical(b);
  }
  if (text.empty() || text.size() > 30) return errors::New("invalid UUID: ", text);
  std::string input(16, '\0');
  input.append(text);
  auto digest = orvane::crypto::Sha1(
      orvane::crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  for (int i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return canonical(b);
}

}  // namespace tessik::conf
