// Network kinds of a destination (TCP, UDP, UNIX) with their display and system names.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessik::net {

enum class Network : std::int32_t { Unknown = 0, TCP = 2, UDP = 3, UNIX = 4 };

// "Unknown", "TCP", "UDP", "UNIX".
std::string_view NetworkName(Network n);
// "tcp", "udp", "unix", and "unknown" for anything else.
std::string_view SystemString(Network n);

}  // namespace tessik::net
