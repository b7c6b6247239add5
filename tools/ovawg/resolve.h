// Names through the tunnel: an A query over the user-space stack to the resolver the service's
// servers answer at inside the tunnel (10.66.0.1:53, below every device address 10.66.a.b).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wg/blake2s.h"

namespace ovawg {

inline constexpr std::uint32_t kTunnelResolver = 0x0A420001;  // 10.66.0.1, host byte order

// An IPv4 literal as is; otherwise the first A record (network byte order), or nullopt.
std::optional<std::uint32_t> Resolve(const std::string& name);

}  // namespace ovawg
