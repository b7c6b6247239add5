// Process-wide values of one interactive run, written once at start and only read afterwards.
#pragma once

#include <string>

namespace orvane {

extern std::string token;      // the bridge token of this run (32 lower-case hex digits)
extern std::string updMarker;  // the nonce of --updated; empty otherwise

// 16 bytes of the system's cryptographic random source as 32 lower-case hex digits.
std::string makeToken();

}  // namespace orvane
