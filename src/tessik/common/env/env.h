// The few process environment variables that tune the core: each is read under its dotted
// name, or failing that upper-cased with "." replaced by "_".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessik::env {

std::optional<std::string> Lookup(std::string_view dottedName);
// Base-10 signed 32-bit; absent or not a number gives the fallback.
std::int32_t GetInt32(std::string_view dottedName, std::int32_t fallback);

inline constexpr std::string_view kBufReadv = "tessik.buf.readv";
inline constexpr std::string_view kRayBufferSize = "tessik.ray.buffer.size";
inline constexpr std::string_view kConeDisabled = "tessik.cone.disabled";
inline constexpr std::string_view kBufSplice = "tessik.buf.splice";
inline constexpr std::string_view kXudpBaseKey = "tessik.xudp.basekey";
inline constexpr std::string_view kXudpShow = "tessik.xudp.show";

// Scatter reads stay on unless "tessik.buf.readv" is set to something other than
// "auto" or "enable". Read once.
bool ReadvEnabled();

}  // namespace tessik::env
