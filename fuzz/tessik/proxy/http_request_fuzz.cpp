// Fuzzes the HTTP proxy's request path: parse a head and its body from pieces, then build the
// request that would go upstream. What we forward must itself parse, with the same framing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tessik/proxy/http/parser.h"
#include "tessik/proxy/http/rules.h"
#include "tessik/proxy/http/target.h"
#include "tessik/proxy/http/wire.h"

using namespace tessik::proxy::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 16 + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  RequestParser p;
  std::size_t pos = 0;
  std::string pending;
  auto feed = [&] {
    std::size_t take = std::min(chunk, in.size() - pos);
    pending.append(reinterpret_cast<const char*>(in.data() + pos), take);
    pos += take;
  };
  auto bytes = [&] { return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()); };
  while (!p.HeadDone()) {
    if (pos == in.size() && pending.empty()) return 0;
    feed();
    auto step = p.PutHead(bytes());
    if (step.consumed > pending.size()) std::abort();
    pending.erase(0, step.consumed);
    if (step.err) return 0;
    if (!p.HeadDone() && pos == in.size()) return 0;
  }
  RequestHead head = p.Head();
  RequestTarget target = ParseRequestTarget(head.method, head.target);
  (void)ParseHost(target.HasHost() ? target.authority : std::string(head.headers.Get("Host").value_or("")), 80);
  (void)RedactedTarget(head.target);
  (void)RequestAttributes(head, target);
  (void)CheckProxyAuthorization(head.headers.Get("Proxy-Authorization"), {{"u", "p"}});

  std::uint8_t out[5];
  std::size_t body = 0;
  while (!p.Done()) {
    auto step = p.PutBody(bytes(), out);
    if (step.consumed > pending.size() || step.produced > sizeof out) std::abort();
    pending.erase(0, step.consumed);
    body += step.produced;
    if (step.err) break;
    if (step.needMore) {
      if (pos == in.size()) break;
      feed();
    }
  }
  if (p.Done() && head.framing == BodyFraming::Length && body != head.contentLength) std::abort();

  if (target.path.empty() || target.path.find_first_of(" \r\n") != std::string::npos) return 0;
  std::string forwarded = SerializeRequestHead(ForwardedRequest(head, target));
  RequestParser again;
  auto step = again.PutHead(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(forwarded.data()), forwarded.size()));
  if (step.err || !again.HeadDone() || step.consumed != forwarded.size()) std::abort();
  if (again.Head().framing != head.framing) std::abort();
  return 0;
}
