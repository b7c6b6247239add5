// Fuzzes the upstream response path: any number of interim heads, the final head and its body;
// the head returned to the client must parse again, promise keep-alive only when the client asked
// and a length is known, and otherwise say "close".
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tessik/proxy/http/parser.h"
#include "tessik/proxy/http/rules.h"
#include "tessik/proxy/http/wire.h"

using namespace tessik::proxy::http;

namespace {
std::span<const std::uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool head = data[0] & 1;
  bool clientKeepAlive = data[0] & 2;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ResponseParser p;
  for (int interim = 0; interim < 8; ++interim) {
    p = ResponseParser();
    if (head) p.SkipBody();
    auto step = p.PutHead(S(in));
    if (step.consumed > in.size()) std::abort();
    in.remove_prefix(step.consumed);
    if (step.err || !p.HeadDone()) return 0;
    unsigned status = p.Head().status;
    if (status < 100 || status >= 200 || status == 101) break;
  }
  bool keepAlive = false;
  ResponseHead out = ClientResponse(p.Head(), clientKeepAlive, keepAlive);
  std::string wire = SerializeResponseHead(out);
  ResponseParser again;
  if (head) again.SkipBody();
  auto step = again.PutHead(S(wire));
  if (!again.HeadDone() || step.consumed != wire.size()) {
    // Only a reason phrase or value the parser itself accepted can be in it.
    std::abort();
  }
  ResponseHead sent = again.Head();
  if (keepAlive != (clientKeepAlive && sent.headers.Has("Content-Length"))) std::abort();
  // A connection that ends after this response says so.
  auto connection = sent.headers.Get("Connection");
  if (!keepAlive && (!connection || *connection != "close")) std::abort();
  std::uint8_t buf[64];
  while (!p.Done()) {
    auto b = p.PutBody(S(in), buf);
    in.remove_prefix(b.consumed);
    // All input is already given, so needing more is the end; a step that moves nothing must not
    // come back without needing more.
    if (b.err || b.needMore) break;
    if (b.consumed == 0 && b.produced == 0 && !p.Done()) std::abort();
  }
  return 0;
}
