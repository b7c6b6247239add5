// Validation of the page's method and path, and origin comparison through libcurl's URL parser
// (the same parser that decides where the request goes).
#include "orvane/api/request_check.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace orvane {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string part(CURLU* u, CURLUPart which, unsigned flags) {
  char* v = nullptr;
  if (curl_url_get(u, which, &v, flags) != CURLUE_OK || !v) return {};
  std::string s = v;
  curl_free(v);
  return s;
}

}  // namespace

bool isMethodToken(std::string_view m) {
  if (m.empty() || m.size() > 20) return false;
  return std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool isServicePath(std::string_view p) {
  if (p.empty() || p[0] != '/' || (p.size() > 1 && p[1] == '/')) return false;
  return std::none_of(p.begin(), p.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; });
}

bool urlOrigin(const std::string& url, UrlOrigin& out) {
  Url u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  out.scheme = part(u.get(), CURLUPART_SCHEME, 0);
  out.host = part(u.get(), CURLUPART_HOST, 0);
  out.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), [](unsigned char c) { return std::tolower(c); });
  // User information would change what the request looks like to a proxy; never expected here.
  if (!part(u.get(), CURLUPART_USER, 0).empty()) return false;
  return !out.scheme.empty() && !out.host.empty();
}

bool sameOrigin(const std::string& url, const std::string& origin) {
  UrlOrigin a, b;
  return urlOrigin(url, a) && urlOrigin(origin, b) && a == b;
}

std::string resolveLocation(const std::string& base, const std::string& location) {
  Url u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
  return part(u.get(), CURLUPART_URL, 0);
}

}  // namespace orvane
