// The network-failure log of the service API client: at most one classified line per 20 s,
// "сеть: METHOD PATH — reason", with the query cut off the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The reason written for a transport error text (first matching rule of the table).
std::string netFailReason(std::string_view errorText);

// Writes the classified line unless one was written less than 20 s ago.
void logNetFail(const std::string& method, const std::string& path, const std::string& error);

// The rate-limited step on its own: claims the window at nowNs (Unix nanoseconds) and gives the
// message to write, or nothing when another failure was logged within 20 s or won the race.
std::optional<std::string> netFailLine(int64_t nowNs, const std::string& method, const std::string& path,
                                       const std::string& error);

// Forgets the last logged failure (tests).
void resetNetFailWindow();

}  // namespace orvane
