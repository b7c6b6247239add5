// Takes the server name from the ClientHello inside QUIC Initial packets: removes the Initial
// protection (RFC 9001 section 5) and reassembles the CRYPTO frames (RFC 9000 section 19.6).
#pragma once

#include <cstdint>
#include <span>

#include "tessik/app/dispatcher/sniff_result.h"
#include "tessik/common/errors/result.h"

namespace tessik::dispatcher {

inline constexpr std::size_t kQuicCryptoBufferSize = 32768;

// `b` is the bytes of the first datagram(s) one after another. Empty input or an incomplete
// packet gives ErrNoClue, Initials whose CRYPTO data does not yet hold the server name give
// ErrProtoNeedMoreData; other failures end the sniff.
Result<SniffResult> SniffQUIC(std::span<const std::uint8_t> b);

}  // namespace tessik::dispatcher
