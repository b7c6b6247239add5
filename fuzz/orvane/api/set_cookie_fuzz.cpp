// Fuzzes the Set-Cookie reader: whatever the service sends, a session it keeps can be written
// back into a Cookie header unchanged (no separators, no line breaks, no controls).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvane/api/session_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = orvane::sessionFromSetCookie(text);
  if (!session) return 0;
  for (unsigned char c : *session)
    if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') std::abort();
  if (session->size() > size) std::abort();
  return 0;
}
