// Strict base64 (RFC 4648) and hex text codecs.
//
//   std::string s = Base64Encode(bytes);       // standard alphabet, '=' padded
//   std::optional<Bytes> b = Base64Decode(s);  // nullopt unless canonical padded standard base64
//   Base64UrlEncode / Base64UrlDecode          // '-' '_' alphabet, no padding at all
//   HexEncode(bytes) -> lower-case text;  HexDecode(text) -> nullopt on odd length / non-hex
//
// "Strict" means: no whitespace, no characters outside the alphabet, padding only where and as much
// as the standard form has it, and unused trailing bits zero. So every byte string has exactly one
// accepted text, and two different texts never decode to the same key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace orvane::crypto {

std::string Base64Encode(ByteSpan data);
std::optional<Bytes> Base64Decode(std::string_view text);
std::string Base64UrlEncode(ByteSpan data);
std::optional<Bytes> Base64UrlDecode(std::string_view text);
std::string HexEncode(ByteSpan data);
std::optional<Bytes> HexDecode(std::string_view text);

}  // namespace orvane::crypto
