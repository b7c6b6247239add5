// JSON text written by hand where the exact bytes matter: the state file and the bridge envelope.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane {

// s as a JSON string with its quotes. <, > and & become \u003c, \u003e, \u0026 (and the line
// separators U+2028/U+2029 are escaped), so the text is also safe inside an HTML script.
// Bytes that are not UTF-8 become U+FFFD.
std::string jsonQuote(std::string_view s);

// v on one line, strings quoted as above.
std::string jsonCompact(const nlohmann::json& v);

}  // namespace orvane
