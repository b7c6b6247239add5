// The helper's configuration reader on any text: it either refuses with a reason or gives a
// configuration whose obfuscation values are usable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ovawg::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto* why = std::get_if<std::string>(&parsed)) {
    if (why->empty()) std::abort();
  } else if (!orvane::wg::ValidateObfuscation(std::get<ovawg::Config>(parsed).obf).empty()) {
    std::fprintf(stderr, "accepted unusable obfuscation values\n");
    std::abort();
  }
  return 0;
}
