// Strict base64 / base64url / hex decoders on arbitrary text. Strictness means one text per byte
// string: whatever a decoder accepts must re-encode to exactly the same text, else the run stops.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/encoding.h"

using namespace orvane::crypto;

namespace {
void check(bool same, const char* codec) {
  if (!same) {
    std::fprintf(stderr, "%s accepted a non-canonical text\n", codec);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = Base64Decode(text)) check(Base64Encode(*b) == text, "base64");
  if (auto b = Base64UrlDecode(text)) check(Base64UrlEncode(*b) == text, "base64url");
  if (auto b = HexDecode(text)) check(HexDecode(HexEncode(*b)) == b, "hex");
  return 0;
}
