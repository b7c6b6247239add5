// SOCKS5 (RFC 1928, no authentication) on a loopback listener: CONNECT and UDP ASSOCIATE to IPv4
// addresses or names (resolved inside the tunnel), carried over the user-space stack. One thread
// per client, which alone uses its connection of the stack; at most kMaxClients at once (each
// holds up to three descriptors, well inside the usual limit of 1024), the next are closed
// unanswered until one leaves.
#pragma once

#include <cstdint>

namespace ovawg {

inline constexpr int kMaxClients = 256;

// Binds the listener; -1 (reason on stderr) when it cannot.
int ListenSocks(std::uint32_t addr, std::uint16_t port);
// Accepts clients until the process ends.
[[noreturn]] void ServeSocks(int listener);

}  // namespace ovawg
