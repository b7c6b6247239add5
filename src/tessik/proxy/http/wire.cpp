// HTTP proxy wire forms (see wire.h).
#include "tessik/proxy/http/wire.h"

#include <cstdio>

namespace tessik::proxy::http {

namespace {

void appendFields(std::string& out, const Headers& h) {
  for (const auto& f : h.Fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace

std::string SerializeRequestHead(const RequestHead& h) {
  std::string out = h.method + " " + h.target + " HTTP/1.1\r\n";
  appendFields(out, h.headers);
  return out;
}

std::string SerializeResponseHead(const ResponseHead& h) {
  std::string out = "HTTP/" + std::to_string(h.version / 10) + "." + std::to_string(h.version % 10) + " " +
                    std::to_string(h.status) + " " + h.reason + "\r\n";
  appendFields(out, h.headers);
  return out;
}

std::string ChunkHeader(std::size_t n) {
  char line[24];
  int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
  return std::string(line, static_cast<std::size_t>(len));
}

}  // namespace tessik::proxy::http
