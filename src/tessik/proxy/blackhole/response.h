// What the block exit answers before it cuts a connection: nothing, or a fixed HTTP 403 text.
#pragma once

#include <string_view>

namespace tessik::proxy::blackhole {

// Each line ends with a single line feed, and two more follow the last one.
inline constexpr std::string_view kHTTPResponse =
    "HTTP/1.1 403 Forbidden\n"
    "Connection: close\n"
    "Cache-Control: max-age=3600, public\n"
    "Content-Length: 0\n"
    "\n\n";
static_assert(kHTTPResponse.size() == 97);

}  // namespace tessik::proxy::blackhole
