// The application log orvane.log in the data folder: one line per event, CR LF, rotated to
// orvane.log.1 past 524,288 bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace orvane {

inline constexpr uint64_t kLogRotateBytes = 524288;

// One argument of a log format: text, whole number or truth value.
struct LogArg {
  std::variant<std::string, int64_t, uint64_t, bool> v;
  LogArg(std::string_view s) : v(std::string(s)) {}
  LogArg(const std::string& s) : v(s) {}
  LogArg(const char* s) : v(std::string(s ? s : "")) {}
  LogArg(bool b) : v(b) {}
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  LogArg(T n) : v(std::is_signed_v<T> ? decltype(v)(int64_t(n)) : decltype(v)(uint64_t(n))) {}
};

// Fills a format: %s and %v print the value, %d a number, %q a text in double quotes with
// escapes, %% a percent sign.
std::string formatLog(std::string_view format, std::initializer_list<LogArg> args);

// Appends "YYYY-MM-DD HH:MM:SS message\r\n" with one write; does nothing before the state is
// loaded; drops the line when the file cannot be opened.
void logLineText(const std::string& message);

template <typename... Args>
void logLine(std::string_view format, const Args&... args) {
  logLineText(formatLog(format, {LogArg(args)...}));
}

}  // namespace orvane
