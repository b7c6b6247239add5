// Checks on what the page asks the API client to send: the page chooses the method and the
// path, so both are held to a strict form, and the finished address must still point at the
// service itself (the session cookie goes nowhere else).
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// An HTTP method token (letters, digits and the token symbols), at most 20 characters.
bool isMethodToken(std::string_view method);

// A path that begins with one "/" (not "//") and holds no control characters, spaces or backslashes.
bool isServicePath(std::string_view path);

// Scheme, host and port of an absolute URL, as libcurl parses it; false when it does not parse.
struct UrlOrigin {
  std::string scheme, host, port;
  bool operator==(const UrlOrigin&) const = default;
};
bool urlOrigin(const std::string& url, UrlOrigin& out);

// Whether url has exactly the scheme, host and port of origin.
bool sameOrigin(const std::string& url, const std::string& origin);

// Resolves a redirect's Location against the URL it came from; empty when it does not parse.
std::string resolveLocation(const std::string& base, const std::string& location);

}  // namespace orvane
