// Where an HTTP proxy request goes: the request target split into its parts, the host parser,
// and the URL text that may be logged (userinfo redacted).
#pragma once

#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"

namespace tessik::proxy::http {

struct RequestTarget {
  std::string scheme;     // lower case; empty unless absolute form
  std::string authority;  // host[:port] of an absolute-form URL or a CONNECT target; userinfo removed
  std::string path;       // path and query in origin form ("/" when the URL has none)
  std::string pathOnly;   // path without the query
  bool hasUserinfo = false;
  bool HasHost() const { return !authority.empty(); }
};

// CONNECT takes the authority form; other methods an absolute URL or an origin-form path.
RequestTarget ParseRequestTarget(std::string_view method, std::string_view target);

// host or host:port (IPv6 in brackets); without a port the default is used. A port that is not a
// number is an error. The host becomes an IP address when it is one, else a domain. Network TCP.
Result<net::Destination> ParseHost(std::string_view host, net::Port defaultPort);

// The request target as it may appear in a log: any userinfo is replaced by "xxxxx".
std::string RedactedTarget(std::string_view target);

}  // namespace tessik::proxy::http
