// apiCall: request building, the redirect rule for the session cookie, the cookie update, the
// body limit and the result object.
#include "orvane/api/api_call.h"

#include <strings.h>

#include "orvane/api/net_fail_log.h"
#include "orvane/api/request_check.h"
#include "orvane/api/session_cookie.h"
#include "orvane/bridge/bridge.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"
#include "orvane/version.h"

namespace orvane {
namespace {

using nlohmann::json;

json networkFailure() { return json{{"status", 0}, {"error", "network"}}; }

// Invalid UTF-8 (a cut body, a binary answer) becomes U+FFFD so the envelope can carry the text.
std::string validUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= minimum[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// Nesting deeper than this is not taken as JSON: writing such a value out again (the bridge
// envelope) would recurse once per level.
constexpr int kMaxJsonDepth = 1000;

bool nestingWithin(const std::string& s, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string header(const HttpResponse& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name) == 0) return v;
  return {};
}

}  // namespace

HttpResponse siteDo(const HttpRequest& request) {
  if (coreRunning()) {
    HttpResponse viaTunnel = vpnClient().Do(request);
    if (viaTunnel.status != 0) return viaTunnel;
  }
  return client().Do(request);
}

json apiCall(const std::string& method, const std::string& path, const std::string& body) {
  const std::string& origin = settings().serviceOrigin;
  std::string url = origin + path;
  // The page chooses method and path: only a plain method and a path on the service itself,
  // so that no path (such as "@evil.example/") can send the session cookie to another host.
  if (!isMethodToken(method) || !isServicePath(path) || !sameOrigin(url, origin) ||
      origin.rfind("https://", 0) != 0)
    return networkFailure();

  HttpRequest req;
  req.method = method;
  req.url = url;
  req.followRedirects = false;
  bool withBody = !body.empty() && method != "GET";
  if (withBody) req.body = body;

  std::string session;
  {
    std::lock_guard lk(stMu);
    session = st.Session;
  }

  std::string received;
  bool cut = false;
  req.sink = [&](std::string_view piece) {
    size_t room = kApiBodyLimit - received.size();
    received.append(piece.substr(0, room));
    if (piece.size() > room) cut = true;
    return !cut;  // stop reading once the limit is reached; what was read counts
  };

  HttpResponse resp;
  for (int hop = 0;; ++hop) {
    received.clear();
    cut = false;
    req.headers = {{"Accept", "application/json"},
                   {"Origin", origin},
                   {"User-Agent", std::string("ORVANE-Windows/") + kVersion}};
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    // Redirects keep the cookie only while they stay on the service's own https origin.
    if (!session.empty() && sameOrigin(req.url, origin))
      req.headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + session);

    resp = siteDo(req);
    if (resp.status == 0) {
      logNetFail(method, path, resp.error);
      return networkFailure();
    }
    std::string location = header(resp, "Location");
    if (!isRedirect(resp.status) || location.empty() || hop >= kApiMaxRedirects) break;
    std::string next = resolveLocation(req.url, location);
    UrlOrigin o;
    if (next.empty() || !urlOrigin(next, o) || (o.scheme != "https" && o.scheme != "http")) break;
    req.url = next;
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
    }
  }

  // Only the final response's cookies count.
  for (const auto& [name, value] : resp.headers) {
    if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
    auto next = sessionFromSetCookie(value);
    if (!next) continue;
    std::lock_guard lk(stMu);
    st.Session = *next;
    session = *next;
    saveState();
  }

  json result{{"status", resp.status}};
  json parsed = nestingWithin(received, kMaxJsonDepth) ? json::parse(received, nullptr, false) : json(json::value_t::discarded);
  if (!parsed.is_discarded()) {
    result["data"] = std::move(parsed);
  } else {
    result["text"] = validUtf8(received);
  }
  return result;
}

void addApiCommands(CommandTable& t) {
  t.add("api", [](const BridgeArgs& a) -> json { return apiCall(a.text(0), a.text(1), a.text(2)); });
}

}  // namespace orvane
