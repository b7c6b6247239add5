// Request target, host and log-safe URL (see target.h).
#include "tessik/proxy/http/target.h"

#include <cctype>

#include "tessik/proxy/http/message.h"

namespace tessik::proxy::http {

namespace {

struct UrlParts {
  std::string_view scheme, userinfo, authority, rest;
  bool hasAt = false;
  bool ok = false;
};

// scheme "://" [userinfo "@"] authority rest
UrlParts splitAbsolute(std::string_view target) {
  UrlParts u;
  auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return u;
  u.scheme = target.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0]))) return u;
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return u;
  }
  std::string_view after = target.substr(sep + 3);
  auto end = after.find_first_of("/?#");
  std::string_view auth = after.substr(0, end);
  u.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = auth.substr(0, at);
    u.hasAt = true;
    auth = auth.substr(at + 1);
  }
  u.authority = auth;
  u.ok = true;
  return u;
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RequestTarget ParseRequestTarget(std::string_view method, std::string_view target) {
  RequestTarget t;
  if (EqualsFold(method, "CONNECT") && !target.starts_with('/')) {
    t.authority = std::string(target);
    return t;
  }
  if (auto u = splitAbsolute(target); u.ok) {
    t.scheme = lowerCopy(u.scheme);
    t.authority = std::string(u.authority);
    t.hasUserinfo = u.hasAt;
    std::string_view rest = u.rest.substr(0, u.rest.find('#'));
    if (rest.empty() || rest.front() == '?') {
      t.path = "/" + std::string(rest);
    } else {
      t.path = std::string(rest);
    }
  } else {
    t.path = std::string(target.substr(0, target.find('#')));
  }
  t.pathOnly = t.path.substr(0, t.path.find('?'));
  return t;
}

Result<net::Destination> ParseHost(std::string_view host, net::Port defaultPort) {
  auto hp = net::SplitHostPort(host);
  net::Destination d;
  d.network = net::Network::TCP;
  if (!hp) {
    if (hp.error().Message().find("missing port in address") == std::string_view::npos) return hp.error();
    d.address = net::ParseAddress(host);
    d.port = defaultPort;
    return d;
  }
  auto port = net::PortFromString(hp->port);
  if (!port) return port.error();
  d.address = net::ParseAddress(hp->host);
  d.port = *port;
  return d;
}

std::string RedactedTarget(std::string_view target) {
  auto u = splitAbsolute(target);
  if (!u.ok || !u.hasAt) return std::string(target);
  std::string out(u.scheme);
  out += "://xxxxx@";
  out += u.authority;
  out += u.rest;
  return out;
}

}  // namespace tessik::proxy::http
