// Line and character of a byte offset, as configuration errors report them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessik::conf::json {

struct Position {
  std::size_t line = 1;  // 1 + newlines before the offset
  std::size_t ch = 0;    // bytes between the last newline before the offset and the offset
};

// No position when the offset lies outside the text (an error at its very end included).
inline std::optional<Position> FindPosition(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  Position p;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.ch = 0;
    } else {
      ++p.ch;
    }
  }
  return p;
}

}  // namespace tessik::conf::json
