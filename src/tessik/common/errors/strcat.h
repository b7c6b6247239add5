// Concatenates message values of mixed types into one text, as the core's error and log
// messages are written: texts as they are, numbers in decimal, objects through their String().
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessik::errors {

namespace detail {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

inline void appendValue(std::string& out, std::string_view v) { out.append(v); }
inline void appendValue(std::string& out, const char* v) { out.append(v ? v : "<nil>"); }
inline void appendValue(std::string& out, const std::string& v) { out.append(v); }
inline void appendValue(std::string& out, char c) { out.push_back(c); }
inline void appendValue(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void appendValue(std::string& out, T v) {
  out.append(std::to_string(v));
}

template <HasString T>
void appendValue(std::string& out, const T& v) {
  out.append(v.String());
}

}  // namespace detail

template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (detail::appendValue(out, args), ...);
  return out;
}

}  // namespace tessik::errors
