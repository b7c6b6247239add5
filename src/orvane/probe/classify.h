// The probe's failure codes for the last error of a check, and its short detail text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::probe {

// "server_refused", "timeout", "rejected" or "network"; "unknown" when no error was recorded.
// timedOut: the error itself reports a network time-out (not only in its words).
std::string classify(bool hasError, std::string_view errorText, bool timedOut);

// The error text cut to its first 180 bytes.
std::string shortDetail(std::string_view errorText);

}  // namespace orvane::probe
