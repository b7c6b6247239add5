// The user-space TCP/IP stack (lwIP, its own thread) with one interface whose packets go through
// the tunnel. After Start, lwIP's socket calls (lwip_socket, lwip_connect, ...) reach the far side.
#pragma once

#include <cstdint>
#include <functional>

#include "wg/blake2s.h"

namespace ovawg {

// `address`: the device's tunnel address (network byte order). `out` gets each IP packet the
// stack sends; `Input` hands it one that came from the tunnel.
void StartStack(std::uint32_t address, std::function<void(orvane::wg::ByteSpan)> out);
void Input(orvane::wg::ByteSpan ipPacket);

}  // namespace ovawg
