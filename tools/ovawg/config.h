// The helper's configuration text: "key=value" lines, each ending in a line feed.
//
//   private_key, public_key      64 hexadecimal digits each (required)
//   endpoint                     IPv4 address ":" port (required)
//   preshared_key                64 hexadecimal digits (optional)
//   persistent_keepalive_interval  seconds, 0..65535 (optional)
//   allowed_ip                   an IPv4 or IPv6 prefix, repeatable (optional)
//   jc, jmin, jmax, s1, s2, h1..h4   AmneziaWG's values (optional; absent means plain WireGuard)
//
// Unknown keys, repeated keys (but allowed_ip), bad values and a missing final line feed are
// refused with the line's number, so a helper never runs on a configuration it misread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wg/peer.h"

namespace ovawg {

struct Config {
  orvane::wg::Key32 privateKey{}, publicKey{}, presharedKey{};
  std::uint32_t endpointAddr = 0;  // network byte order
  std::uint16_t endpointPort = 0;
  std::uint16_t keepalive = 0;
  std::vector<std::string> allowedIps;
  orvane::wg::Obfuscation obf;
};

// The configuration, or why not.
std::variant<Config, std::string> ParseConfig(std::string_view text);

// "a.b.c.d" → network byte order; nullopt when it is not exactly an IPv4 literal.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
// "127.0.0.1:<port>" (any IPv4 literal) → address and port.
std::optional<std::pair<std::uint32_t, std::uint16_t>> ParseHostPort(std::string_view text);

}  // namespace ovawg
