// The head ends at the first empty line (a lone CR counts as empty, RFC 9112 section 2.2), so
// lines of a request body are never taken for headers.
#include "tessik/app/dispatcher/http_sniffer.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "tessik/app/dispatcher/sniff_errors.h"
#include "tessik/common/net/address.h"
#include "tessik/common/net/port.h"

namespace tessik::dispatcher {
namespace {

constexpr std::string_view kMethods[] = {"get", "post", "head", "put", "delete", "options", "connect"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error checkMethod(std::string_view text) {
  for (std::string_view m : kMethods) {
    if (text.size() < m.size()) return ErrNoClue();
    if (lower(text.substr(0, m.size())) == m) return {};
  }
  return errors::New("not an HTTP method");
}

// host[:port] or [v6][:port]; a missing port is 80.
Result<std::string> hostOf(std::string_view value) {
  std::string_view host = value, port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host ", value);
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return errors::New("unexpected text after host ", value);
      port = rest.substr(1);
    }
  } else if (std::count(value.begin(), value.end(), ':') == 1) {
    auto colon = value.find(':');
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!port.empty() || value.ends_with(':')) {
    if (auto p = net::PortFromString(port); !p) return p.error();
  }
  return net::ParseAddress(host).String();
}

}  // namespace

Result<SniffResult> SniffHTTP(std::span<const std::uint8_t> b, std::map<std::string, std::string>* attributes) {
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (Error e = checkMethod(text)) return e;

  bool capture = attributes != nullptr && attributes->empty();
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  std::string host;
  bool hasHost = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() || line == "\r") break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (capture) (*attributes)[name] = std::string(value);
    if (name == "host") {
      host = lower(value);
      hasHost = true;
    }
  }
  if (capture) {
    std::string_view requestLine = trim(lines[0]);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= requestLine.size();) {
      auto sp = requestLine.find(' ', start);
      parts.push_back(requestLine.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    if (parts.size() == 3) {
      (*attributes)[":method"] = std::string(parts[0]);
      (*attributes)[":path"] = std::string(parts[1]);
    }
  }
  if (!hasHost || host.empty()) return ErrNoClue();
  auto domain = hostOf(host);
  if (!domain) return domain.error();
  if (domain->empty()) return ErrNoClue();
  return SniffResult{"http1", std::move(*domain)};
}

}  // namespace tessik::dispatcher
