// The multiplexing marker: a reserved name (RFC 6761 ".invalid") that never leaves the process;
// a request for it asks for the multiplexing server, which this core does not have.
#pragma once

#include <string_view>

namespace tessik::proxy {

inline constexpr std::string_view kMuxMarkerDomain = "mux.tessik.invalid";

}  // namespace tessik::proxy
