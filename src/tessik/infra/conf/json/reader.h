// Reads one JSON value from text into a `Value` tree, reporting syntax errors with the byte
// offset at which they were found. Anything after the first complete value is not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tessik/infra/conf/json/value.h"

namespace tessik::conf::json {

struct SyntaxError {
  std::string message;
  std::size_t offset = 0;  // bytes read when the error was found (the bad byte counts as read)
  bool atEnd = false;      // the text ended before the value did
};

struct ReadResult {
  Value value;
  std::optional<SyntaxError> error;
};

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 512;

ReadResult Read(std::string_view text);

}  // namespace tessik::conf::json
