// Ports, inclusive port ranges and port lists.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessik/common/errors/result.h"

namespace tessik::net {

using Port = std::uint16_t;

// Decimal 0..65535, else "invalid port range: " and the text.
Result<Port> PortFromString(std::string_view text);
// 0..65535, else "invalid port range: " and the number.
Result<Port> PortFromInt(std::int64_t value);

struct PortRange {
  Port From = 0;
  Port To = 0;
  bool Contains(Port p) const { return From <= p && p <= To; }
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// The runtime form of a configured port list.
class MemoryPortList {
 public:
  MemoryPortList() = default;
  explicit MemoryPortList(std::vector<PortRange> ranges) : ranges_(std::move(ranges)) {}
  bool Contains(Port p) const {
    for (const auto& r : ranges_) {
      if (r.Contains(p)) return true;
    }
    return false;
  }
  const std::vector<PortRange>& Ranges() const { return ranges_; }

 private:
  std::vector<PortRange> ranges_;
};

}  // namespace tessik::net
