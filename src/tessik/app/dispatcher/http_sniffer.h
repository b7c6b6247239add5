// Recognises a plain HTTP/1 request by its method and takes the server from the Host header.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "tessik/app/dispatcher/sniff_result.h"
#include "tessik/common/errors/result.h"

namespace tessik::dispatcher {

// Too few bytes for the method give ErrNoClue, another first word "not an HTTP method", a head
// without a Host header ErrNoClue. When `attributes` is given and empty, every header (lower-case
// name -> value) and ":method" / ":path" of the request line are stored in it.
Result<SniffResult> SniffHTTP(std::span<const std::uint8_t> b,
                              std::map<std::string, std::string>* attributes = nullptr);

}  // namespace tessik::dispatcher
