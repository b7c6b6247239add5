// Stand-ins for the tunnel servers until the real ones exist: per country an X25519 key pair
// kept in the state folder (its public half goes into the access links) and a loopback TCP
// listener that accepts and closes, so a reachability test of the link's address passes.
#pragma once

#include <cstdint>
#include <string>

namespace devstack {

// Loads or creates state/reality-<code>.key; gives the public key as base64url without padding.
bool realityPublicKey(const std::string& stateDir, const std::string& code, std::string& publicKey,
                      std::string& err);

// Starts a listener on 127.0.0.1 (port 0: the system chooses) that closes every connection.
bool startPlaceholderListener(uint16_t& port, std::string& err);

}  // namespace devstack
