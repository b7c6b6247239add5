// libcurl client of the tests.
#include "support/https_fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <sstream>

namespace orvane::testing {

std::string Fetched::header(const std::string& name) const {
  for (const auto& h : headers) {
    size_t c = h.find(':');
    if (c == name.size() && strncasecmp(h.c_str(), name.c_str(), c) == 0) {
      size_t v = h.find_first_not_of(' ', c + 1);
      return v == std::string::npos ? std::string() : h.substr(v);
    }
  }
  return {};
}

Fetched fetch(const std::string& method, const std::string& url, const std::string& body,
              const FetchOptions& opt) {
  Fetched out;
  CURL* c = curl_easy_init();
  curl_slist* resolve = nullptr;
  curl_slist* hdrs = nullptr;
  std::stringstream rs(opt.resolve);
  for (std::string item; std::getline(rs, item, ',');)
    if (!item.empty()) resolve = curl_slist_append(resolve, item.c_str());
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  for (const auto& h : opt.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  if (!opt.cookie.empty()) hdrs = curl_slist_append(hdrs, ("Cookie: " + opt.cookie).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  if (!opt.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, opt.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt.timeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<Fetched*>(u)->body.append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    auto* f = static_cast<Fetched*>(u);
    std::string line(p, s * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) f->headers.clear();
    else if (!line.empty()) f->headers.push_back(line);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  out.curlCode = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(resolve);
  curl_slist_free_all(hdrs);
  return out;
}

}  // namespace orvane::testing
