// The access link "vless://user@host[:port][?query][#name]" the service hands out per server:
// parsing, the validity test of the configuration builder (q0) and the server's dial address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::xcfg {

// The one error code of this module; callers compare it. `detail` says why, for the log only.
inline constexpr std::string_view kBadLink = "bad_link";

struct LinkError {
  std::string code{kBadLink};
  std::string detail;
};

struct Link {
  bool hasUser = false;  // an "@" stood before the host (the user name may still be empty)
  std::string user;      // percent-decoded user name; a password after ":" is dropped
  std::string host;      // host name or IP literal, without brackets
  bool ipv6 = false;     // the host was a bracketed IPv6 literal
  std::optional<std::uint16_t> port;                         // absent: the link names none
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded, in link order

  // First value of a query key; empty when the key is absent.
  std::string Query(std::string_view key) const;
  // Like Query, but an absent or empty value gives `fallback`.
  std::string QueryOr(std::string_view key, std::string_view fallback) const;
};

struct LinkResult {
  Link link;
  std::optional<LinkError> error;
};

// Parses a link. Fails when it is not a "vless" URL, has no "@" before the host, holds a bad
// percent escape, a host that is neither a host name nor an IP literal, or a port outside
// 1-65535 ("invalid port range: " and the port as written).
LinkResult ParseLink(std::string_view text);

// True when the link cannot make a core configuration: empty user name, "pbk" or "sni".
bool q0(const Link& link);

struct ServerResult {
  std::string address;  // host ":" port in dial form; IPv6 literals in brackets
  std::optional<LinkError> error;
};

// The server's dial address, port 443 when the link names none.
ServerResult Server(std::string_view link);

}  // namespace orvane::xcfg
