// Removes "#", "//" and "/* */" comments from a configuration text, keeping every newline so
// that line numbers in later errors still point at the original lines.
#pragma once

#include <string>
#include <string_view>

namespace tessik::conf::json {

std::string FilterComments(std::string_view text);

}  // namespace tessik::conf::json
