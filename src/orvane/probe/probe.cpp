// Check, its client and the exit-address lookup.
#include "orvane/probe/probe.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>
#include <string_view>

#include "orvane/probe/classify.h"
#include "orvane/settings/settings.h"

namespace orvane::probe {
namespace {

struct Fetched {
  HttpResponse response;
  bool answered() const { return response.status != 0; }
};

// GET url, keeping at most limit bytes of the body (the rest is not read).
Fetched fetch(const HttpClient& c, const std::string& url, size_t limit) {
  HttpRequest req;
  req.url = url;
  std::string body;
  req.sink = [&body, limit](std::string_view piece) {
    body.append(piece.substr(0, limit - body.size()));
    return body.size() < limit;
  };
  Fetched f;
  f.response = c.Do(req);
  f.response.body = std::move(body);
  return f;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Endpoints defaultEndpoints() {
  const Settings& s = settings();
  static const char* const kPaths[] = {"/generate_204", "/generate_204", "/connecttest.txt", "/hotspot-detect.html"};
  Endpoints e;
  for (size_t i = 0; i < s.checkHosts.size() && i < 4; ++i) e.checkURLs.push_back("https://" + s.checkHosts[i] + kPaths[i]);
  e.traceURL = "https://" + s.traceHost + "/cdn-cgi/trace";
  e.ipEchoURL = "https://" + s.ipEchoHost + "/";
  return e;
}

std::optional<HttpClient> client(const std::string& socks, std::chrono::milliseconds timeout, std::string* error) {
  // host:port with a port in 1..65535; an IPv6 host in brackets.
  size_t colon = socks.rfind(':');
  std::string host = colon == std::string::npos ? "" : socks.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : socks.substr(colon + 1);
  bool portOk = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                std::stoi(port) >= 1 && std::stoi(port) <= 65535;
  bool hostOk = !host.empty() && host.find_first_of("/@ \t\r\n") == std::string::npos &&
                (host.find(':') == std::string::npos || (host.front() == '[' && host.back() == ']'));
  if (!portOk || !hostOk) {
    *error = "socks: bad proxy address \"" + socks + "\"";
    return std::nullopt;
  }
  HttpClientConfig cfg;
  cfg.proxy = ProxyChoice::kSocks5;
  cfg.socksServer = socks;
  cfg.total = timeout;
  cfg.headerTimeout = timeout;
  cfg.connectTimeout = timeout;
  return HttpClient(cfg);
}

std::string exitIP(const HttpClient& c, const Endpoints& endpoints) {
  Fetched trace = fetch(c, endpoints.traceURL, 2048);
  if (trace.answered()) {
    std::string ip, loc;
    std::string_view text = trace.response.body;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (line.rfind("ip=", 0) == 0) {
        ip = trim(line.substr(3));
      } else if (line.size() > 3 && line.rfind("loc=", 0) == 0) {
        loc = trim(line.substr(4));
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (isIP(ip)) return loc.size() == 2 ? ip + " (" + loc + ")" : ip;
  }
  Fetched echo = fetch(c, endpoints.ipEchoURL, 64);
  if (echo.answered()) {
    std::string ip = trim(echo.response.body);
    if (isIP(ip)) return ip;
  }
  return {};
}

Result Check(const std::string& socks, std::chrono::milliseconds timeout) {
  return Check(socks, timeout, defaultEndpoints());
}

Result Check(const std::string& socks, std::chrono::milliseconds timeout, const Endpoints& endpoints) {
  auto start = std::chrono::steady_clock::now();
  Result r;
  std::string error;
  auto c = client(socks, timeout, &error);
  if (!c) {
    r.Code = "local_proxy";
    r.Detail = error;
    r.Ms = msSince(start);
    return r;
  }
  bool hasError = false, timedOut = false;
  std::string lastError;
  for (const auto& url : endpoints.checkURLs) {
    Fetched f = fetch(*c, url, 4096);
    if (!f.answered()) {
      hasError = true;
      lastError = f.response.error;
      timedOut = f.response.timedOut;
      continue;
    }
    if (f.response.status == 200 || f.response.status == 204) {
      r.OK = true;
      r.Ms = msSince(start);
      r.ExitIP = exitIP(*c, endpoints);
      return r;
    }
    hasError = true;
    lastError = "http " + std::to_string(f.response.status);
    timedOut = false;
  }
  r.Code = classify(hasError, lastError, timedOut);
  r.Detail = shortDetail(lastError);
  r.Ms = msSince(start);
  return r;
}

}  // namespace orvane::probe
