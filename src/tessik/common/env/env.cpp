// Environment variables of the core.
#include "tessik/common/env/env.h"

#include <cerrno>
#include <cstdlib>

namespace tessik::env {

// Reads settings from the environment, trying the name as given before its upper-case, underscore
// form, so the first wins when both are set; the integer and switch readers build on that lookup.
std::optional<std::string> Lookup(std::string_view dottedName) {
  std::string name(dottedName);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  for (char& c : name) {
    if (c == '.') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::int32_t GetInt32(std::string_view dottedName, std::int32_t fallback) {
  auto v = Lookup(dottedName);
  if (!v || v->empty()) return fallback;
  std::size_t i = 0;
  bool neg = false;
  if ((*v)[0] == '+' || (*v)[0] == '-') {
    neg = (*v)[0] == '-';
    i = 1;
  }
  if (i == v->size()) return fallback;
  std::int64_t n = 0;
  for (; i < v->size(); ++i) {
    char c = (*v)[i];
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
    // Stopping just past 2147483648 keeps n from overflowing on long digit strings, yet lets
    // "-2147483648" through to be negated; an unsigned 2147483648 passes here and falls to the
    // range check after the loop.
    if (n > 2147483648ll) return fallback;
  }
  if (neg) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return fallback;
  return static_cast<std::int32_t>(n);
}

bool ReadvEnabled() {
  static const bool enabled = [] {
    auto v = Lookup(kBufReadv);
    return !v || *v == "auto" || *v == "enable";
  }();
  return enabled;
}

}  // namespace tessik::env
