// Header rules of the HTTP proxy (see rules.h).
#include "tessik/proxy/http/rules.h"

#include <cctype>
#include <vector>

#include "crypto/encoding.h"
#include "tessik/proxy/accounts.h"

namespace tessik::proxy::http {

namespace {

// Rewrites message heads between client and upstream and reads the login and the keep-alive wish
// from them. Both rewriting functions work on a copy and strip the hop-by-hop fields before they
// add connection and framing fields, since stripping would delete those added earlier. The login
// and Proxy-Connection must be read from the received head, as the rewritten copy no longer has
// them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void RemoveHopByHopHeaders(Headers& h) {
  for (const char* name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                           "Transfer-Encoding", "Upgrade"}) {
    h.Del(name);
  }
  // Names are copied, since views into the fields would not survive the deletions, and collected
  // before Connection itself goes. The value "close, X-Trace" yields "close" and "X-Trace"; a name
  // without a field deletes nothing.
  std::vector<std::string> named;
  for (const auto& f : h.Fields()) {
    if (!EqualsFold(f.name, "Connection")) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = trim(v.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  h.Del("Connection");
  for (const auto& n : named) h.Del(n);
}

std::optional<std::string> CheckProxyAuthorization(std::optional<std::string_view> value,
                                                   const std::map<std::string, std::string>& accounts) {
  if (!value) return std::nullopt;
  constexpr std::string_view kPrefix = "Basic ";
  if (value->size() < kPrefix.size() || !EqualsFold(value->substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  auto decoded = orvane::crypto::Base64Decode(value->substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  std::string_view pair(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // Splits at the first colon, so a password may hold more of them: "user:a:b" gives user "user"
  // and password "a:b".
  auto colon = pair.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string user(pair.substr(0, colon));
  if (!CheckAccount(accounts, user, pair.substr(colon + 1))) return std::nullopt;
  return user;
}

bool WantsKeepAlive(const Headers& h) {
  auto v = h.Get("Proxy-Connection");
  return v && EqualsFold(trim(*v), "keep-alive");
}

RequestHead ForwardedRequest(const RequestHead& in, const RequestTarget& target) {
  RequestHead out = in;
  out.target = target.path;
  out.version = 11;
  if (target.HasHost()) out.headers.Set("Host", target.authority);
  RemoveHopByHopHeaders(out.headers);
  // Cleared for every framing and set again only for Length, from the parsed number; a request
  // without a body goes out with no framing field.
  out.headers.Del("Content-Length");
  switch (in.framing) {
    case BodyFraming::Length:
      out.headers.Set("Content-Length", std::to_string(in.contentLength));
      break;
    case BodyFraming::Chunked:
      out.headers.Set("Transfer-Encoding", "chunked");
      break;
    default:
      break;
  }
  out.headers.Set("Connection", "close");
  return out;
}

ResponseHead ClientResponse(const ResponseHead& in, bool clientKeepAlive, bool& keepAlive) {
  ResponseHead out = in;
  RemoveHopByHopHeaders(out.headers);
  switch (in.framing) {
    case BodyFraming::Length:
      out.headers.Set("Content-Length", std::to_string(in.contentLength));
      break;
    case BodyFraming::Chunked:
    case BodyFraming::UntilClose:
      // The parser removes the chunk framing and Transfer-Encoding is already gone, so the client
      // gets plain bytes ended by the close; a length left here could contradict them.
      out.headers.Del("Content-Length");
      break;
    case BodyFraming::None:
      break;  // a HEAD answer keeps the length of the body it describes
  }
  // Without a length the client finds the end of the body only by the close. A 5-byte Length
  // response can stay open if the client asked; a chunked one closes even then.
  keepAlive = clientKeepAlive && out.headers.Has("Content-Length");
  if (keepAlive) {
    out.headers.Set("Proxy-Connection", "keep-alive");
    out.headers.Set("Connection", "keep-alive");
    out.headers.Set("Keep-Alive", "timeout=60");
  } else {
    out.headers.Set("Connection", "close");
  }
  return out;
}

std::map<std::string, std::string> RequestAttributes(const RequestHead& head, const RequestTarget& target) {
  std::map<std::string, std::string> attrs;
  std::string method = head.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  attrs[":method"] = method;
  attrs[":path"] = target.pathOnly;
  for (const auto& f : head.headers.Fields()) {
    std::string name = f.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // emplace leaves an existing key alone, so of two Accept fields the first one's value stays.
    attrs.emplace(std::move(name), f.value);
  }
  return attrs;
}

}  // namespace tessik::proxy::http
