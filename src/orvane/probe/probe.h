// The connectivity probe: does traffic really flow through a local SOCKS5 port? It fetches the
// public check pages through that port and, on success, asks which address the traffic leaves
// from. It speaks only SOCKS5 and HTTPS and knows nothing of the proxy core.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/http_clients.h"

namespace orvane::probe {

struct Result {
  bool OK = false;
  std::string ExitIP;  // on success: "203.0.113.5" or "203.0.113.5 (NL)"; empty when unknown
  std::string Code;    // on failure: "local_proxy", "server_refused", "timeout", "rejected", "network", "unknown"
  std::string Detail;  // on failure: the last error cut to 180 bytes (the whole set-up error for "local_proxy")
  int64_t Ms = 0;      // until success was seen (before the exit address) or until the check gave up
};

// Full URLs of the pages one check uses.
struct Endpoints {
  std::vector<std::string> checkURLs;  // tried in order
  std::string traceURL;                // answers key=value lines, among them ip= and loc=
  std::string ipEchoURL;               // answers the caller's address as bare text
};

// The build's check hosts with the fixed paths.
Endpoints defaultEndpoints();

// Never fails: every problem ends up in the result. A failing check takes at most four times
// timeout; a succeeding one at most that plus two exit-address requests.
Result Check(const std::string& socks, std::chrono::milliseconds timeout);
Result Check(const std::string& socks, std::chrono::milliseconds timeout, const Endpoints& endpoints);

// The HTTP client of one check: through the SOCKS5 server at socks (host:port), with timeout
// for connecting, the TLS handshake, the response headers and the whole request. nullopt with
// *error when socks is not a usable address.
std::optional<HttpClient> client(const std::string& socks, std::chrono::milliseconds timeout, std::string* error);

// The exit address from the trace page, else from the IP echo; empty when neither tells.
std::string exitIP(const HttpClient& c, const Endpoints& endpoints);

}  // namespace orvane::probe
