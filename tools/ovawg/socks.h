// SOCKS5 (RFC 1928, no authentication) on a loopback listener: CONNECT and UDP ASSOCIATE to IPv4
// addresses or names (resolved inside the tunnel), carried over the user-space stack. One thread
// per client, one more per relay direction.
#pragma once

#include <cstdint>

namespace ovawg {

// Binds the listener; -1 (reason on stderr) when it cannot.
int ListenSocks(std::uint32_t addr, std::uint16_t port);
// Accepts clients until the process ends.
[[noreturn]] void ServeSocks(int listener);

}  // namespace ovawg
