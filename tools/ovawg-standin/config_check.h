// What the stand-in helper accepts from the application: the configuration text, the tunnel
// address and the listen address. A mismatch means the application and the helper disagree on
// their contract, which is exactly what the stand-in is there to catch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovawg {

// Empty when `text` is the helper configuration in its fixed form (private key, the nine
// obfuscation lines, public key, endpoint on port 443, keep-alive, allowed range, each line
// ending in a line feed); otherwise why not, naming the first offending line.
std::string CheckConfig(std::string_view text);

// An IPv4 address in 10.66.0.0/16, without prefix length.
bool CheckTunnelAddress(std::string_view text);

// "127.0.0.1:<port>" with a port 1-65535.
bool ParseListen(std::string_view text, uint16_t* port);

}  // namespace ovawg
