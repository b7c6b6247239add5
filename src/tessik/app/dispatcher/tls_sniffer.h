// Takes the server name (SNI, RFC 6066 section 3) from a TLS ClientHello at the start of a stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tessik/app/dispatcher/sniff_result.h"
#include "tessik/common/errors/result.h"

namespace tessik::dispatcher {

// A record not yet complete gives ErrNoClue; a stream that is not a TLS handshake, or a hello
// without a server name, "not TLS header"; a malformed hello "not client hello".
Result<SniffResult> SniffTLS(std::span<const std::uint8_t> b);

// The server name from a handshake message (type, 24-bit length, ClientHello body), as a record
// or a QUIC CRYPTO stream carries it. A name cut short (bytes of zero where the rest of the
// stream has not arrived yet) gives ErrProtoNeedMoreData; no server name "not TLS header".
Result<std::string> ReadClientHelloServerName(std::span<const std::uint8_t> hello);

}  // namespace tessik::dispatcher
