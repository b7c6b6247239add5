// Port parsing.
#include "tessik/common/net/port.h"

#include <string>

namespace tessik::net {

// Converts decimal text or a signed integer to a 16-bit port, refusing values outside the range.
// The five-character cap limits v to 99999, so it cannot overflow before the range check.
Result<Port> PortFromString(std::string_view text) {
  if (text.empty() || text.size() > 5) return Error::New("invalid port range: ", text);
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::New("invalid port range: ", text);
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return Error::New("invalid port range: ", text);
  return static_cast<Port>(v);
}

Result<Port> PortFromInt(std::int64_t value) {
  if (value < 0 || value > 65535) return Error::New("invalid port range: ", value);
  return static_cast<Port>(value);
}

}  // namespace tessik::net
