// Which addresses the opener passes on, the same on every system.
#include "platform/open_url.h"

#include <string_view>

namespace platform {

bool IsOpenableHttpsUrl(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  // A host must follow; control characters and spaces never belong in an address, and a
  // leading '-' could be taken for an option by an opener that parses its arguments.
  size_t hostStart = kScheme.size();
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  if (hostEnd == hostStart) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace platform
