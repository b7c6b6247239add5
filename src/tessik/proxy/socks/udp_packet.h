// The SOCKS5 UDP datagram header (RSV, FRAG, address form) between the client and this server.
#pragma once

#include <span>

#include "tessik/common/buf/buffer.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/protocol/headers.h"

namespace tessik::proxy::socks {

// Removes the header from b in place and returns the destination it names (version 5, UDP).
// Fragments (FRAG other than 0) are refused; b is then left as it was.
Result<protocol::RequestHeader> DecodeUDPPacket(buf::Buffer& b);

// A new datagram for the client: RSV, FRAG 0, the source in address form, then the payload.
// A datagram that does not fit one Buffer is an error (the caller drops it) rather than a
// truncated or empty datagram the client could not parse.
Result<buf::Buffer> EncodeUDPPacket(const protocol::RequestHeader& source, std::span<const std::uint8_t> payload);

}  // namespace tessik::proxy::socks
