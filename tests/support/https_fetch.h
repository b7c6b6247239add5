// A plain HTTPS client for tests (libcurl): trusts the devstack CA, maps its host names to
// loopback, and returns status, headers and body without interpreting them.
#pragma once

#include <string>
#include <vector>

namespace orvane::testing {

struct Fetched {
  int curlCode = 0;
  long status = 0;
  std::vector<std::string> headers;  // "Name: value" lines of the final response
  std::string body;
  std::string header(const std::string& name) const;  // first match, case-insensitive
};

struct FetchOptions {
  std::string caFile;   // empty: system roots only
  std::string resolve;  // "host:port:addr[,host:port:addr...]"
  std::string cookie;   // sent as the Cookie header when not empty
  std::string proxy;    // e.g. "socks5h://127.0.0.1:1080"; empty: direct
  long timeoutMs = 10000;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

// Options that trust caFile and map host names through resolve.
inline FetchOptions trusting(std::string caFile, std::string resolve, std::string cookie = {}) {
  FetchOptions o;
  o.caFile = std::move(caFile);
  o.resolve = std::move(resolve);
  o.cookie = std::move(cookie);
  return o;
}

Fetched fetch(const std::string& method, const std::string& url, const std::string& body,
              const FetchOptions& opt);

}  // namespace orvane::testing
