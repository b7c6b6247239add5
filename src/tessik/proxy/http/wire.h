// The HTTP proxy's bytes on the wire: the fixed replies, head serialization and chunk framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessik/proxy/http/message.h"

namespace tessik::proxy::http {

// 39 bytes.
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// 87 bytes.
inline constexpr std::string_view kProxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
// Empty-bodied replies after which the connection is closed.
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nProxy-Connection: close\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kServiceUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";

// Request line (HTTP/1.1) and fields, ending with the empty line.
std::string SerializeRequestHead(const RequestHead& h);
// Status line and fields, ending with the empty line.
std::string SerializeResponseHead(const ResponseHead& h);

// The line before a chunk of n bytes; the chunk is followed by CR LF.
std::string ChunkHeader(std::size_t n);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace tessik::proxy::http
