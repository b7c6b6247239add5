// Classification of probe failures by the words of the transport error.
#include "orvane/probe/classify.h"

#include <algorithm>

namespace orvane::probe {

std::string classify(bool hasError, std::string_view errorText, bool timedOut) {
  if (!hasError) return "unknown";
  std::string e(errorText);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](std::string_view w) { return e.find(w) != std::string::npos; };
  if (has("connection refused")) return "server_refused";
  if (timedOut || has("timeout") || has("deadline")) return "timeout";
  if (has("eof") || has("reset") || has("general socks server failure") || has("connection not allowed") ||
      has("closed"))
    return "rejected";
  return "network";
}

std::string shortDetail(std::string_view errorText) { return std::string(errorText.substr(0, 180)); }

}  // namespace orvane::probe
