// The certificates the operating system trusts as roots for server certificates (what a
// browser on this machine would accept), for the TLS engine's chain verification.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// Each trusted root in DER form, read fresh on every call; empty when none can be read.
std::vector<std::vector<std::uint8_t>> systemRootCertificates();

}  // namespace platform
