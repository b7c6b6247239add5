// Stops the process on a programming error inside the core (an impossible state or a misuse
// of an internal interface); never reached from peer, application or configuration input.
#pragma once

#include <string_view>

namespace tessik::errors {

[[noreturn]] void Panic(std::string_view message);

}  // namespace tessik::errors
