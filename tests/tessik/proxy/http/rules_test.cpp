// HTTP proxy rules: request targets, hosts, redaction, hop-by-hop removal, authentication, the
// re-framed upstream request, the client's response and the fixed replies.
#include <gtest/gtest.h>

#include <string>

#include "tessik/proxy/blackhole/response.h"
#include "tessik/proxy/http/parser.h"
#include "tessik/proxy/http/rules.h"
#include "tessik/proxy/http/target.h"
#include "tessik/proxy/http/wire.h"

namespace tessik::proxy::http {
namespace {

std::span<const std::uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

RequestHead ParseReq(std::string_view wire) {
  RequestParser p;
  auto step = p.PutHead(S(wire));
  EXPECT_TRUE(p.HeadDone()) << step.err.String();
  return p.Head();
}

TEST(HttpTarget, Forms) {
  struct {
    const char* method;
    const char* target;
    const char* scheme;
    const char* authority;
    const char* path;
    const char* pathOnly;
    bool userinfo;
  } cases[] = {
      {"GET", "http://example.com/a/b?q=1#frag", "http", "example.com", "/a/b?q=1", "/a/b", false},
      {"GET", "HTTP://Example.com:8080", "http", "Example.com:8080", "/", "/", false},
      {"GET", "http://example.com?x", "http", "example.com", "/?x", "/", false},
      {"GET", "https://user:pw@[::1]:8443/p", "https", "[::1]:8443", "/p", "/p", true},
      {"GET", "/only/path?q", "", "", "/only/path?q", "/only/path", false},
      {"OPTIONS", "*", "", "", "*", "*", false},
      {"CONNECT", "example.com:443", "", "example.com:443", "", "", false},
      {"connect", "example.com", "", "example.com", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseRequestTarget(c.method, c.target);
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(t.authority, c.authority);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.pathOnly, c.pathOnly);
    EXPECT_EQ(t.hasUserinfo, c.userinfo);
  }
}

TEST(HttpTarget, ParseHost) {
  struct {
    const char* host;
    net::Port def;
    const char* want;  // empty: error
  } cases[] = {
      {"example.com", 80, "tcp:example.com:80"},
      {"example.com:8080", 80, "tcp:example.com:8080"},
      {"example.com", 443, "tcp:example.com:443"},
      {"10.1.2.3:81", 80, "tcp:10.1.2.3:81"},
      {"[::1]:8443", 80, "tcp:[::1]:8443"},
      {"[::1]", 80, "tcp:[::1]:80"},
      {"example.com:http", 80, ""},
      {"example.com:", 80, ""},
      {"example.com:70000", 80, ""},
      {"a:b:c", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto d = ParseHost(c.host, c.def);
    if (*c.want) {
      ASSERT_TRUE(d) << d.error().String();
      EXPECT_EQ(d->String(), c.want);
    } else {
      EXPECT_FALSE(d);
    }
  }
}

TEST(HttpTarget, RedactsUserinfo) {
  EXPECT_EQ(RedactedTarget("http://user:secret@example.com/p?q"), "http://xxxxx@example.com/p?q");
  EXPECT_EQ(RedactedTarget("http://token@example.com"), "http://xxxxx@example.com");
  EXPECT_EQ(RedactedTarget("http://example.com/a@b"), "http://example.com/a@b");
  EXPECT_EQ(RedactedTarget("/p@q"), "/p@q");
}

TEST(HttpRules, HopByHopHeadersGo) {
  auto h = ParseReq(
                "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic eA==\r\n"
                "Connection: X-Custom, keep-alive\r\nConnection: X-Other\r\nX-Custom: 1\r\nx-other: 2\r\nTE: "
                "trailers\r\nUpgrade: h2c\r\nProxy-Connection: keep-alive\r\nTrailers: x\r\nAccept: */*\r\n\r\n")
               .headers;
  RemoveHopByHopHeaders(h);
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "Host");
  EXPECT_EQ(h.Fields()[1].name, "Accept");
}

TEST(HttpRules, ProxyAuthorization) {
  std::map<std::string, std::string> accounts{{"alice", "pa:ss"}};
  struct {
    std::optional<std::string_view> value;
    std::optional<std::string> user;
  } cases[] = {
      {"Basic YWxpY2U6cGE6c3M=", "alice"},   // alice:pa:ss (the first colon splits)
      {"basic YWxpY2U6cGE6c3M=", "alice"},
      {"Basic YWxpY2U6cGE6cw==", std::nullopt},  // alice:pa:s
      {"Basic Ym9iOnBhOnNz", std::nullopt},      // bob:pa:ss
      {"Basic YWxpY2U=", std::nullopt},          // no colon
      {"Basic !!!", std::nullopt},
      {"Bearer YWxpY2U6cGE6c3M=", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<none>")));
    EXPECT_EQ(CheckProxyAuthorization(c.value, accounts), c.user);
  }
}

TEST(HttpRules, ForwardedRequestTakesTheUrlAuthorityAndReframes) {
  std::string wire =
      "POST http://u:p@origin.test:8080/up?x=1 HTTP/1.1\r\nHost: elsewhere.test\r\nProxy-Connection: keep-alive\r\n"
      "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
  auto in = ParseReq(wire);
  auto target = ParseRequestTarget(in.method, in.target);
  auto out = ForwardedRequest(in, target);
  EXPECT_EQ(SerializeRequestHead(out),
            "POST /up?x=1 HTTP/1.1\r\nHost: origin.test:8080\r\nContent-Type: text/plain\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
  auto dest = ParseHost(target.authority, 80);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->String(), "tcp:origin.test:8080");

  auto get = ParseReq("GET http://a.test/ HTTP/1.0\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(SerializeRequestHead(ForwardedRequest(get, ParseRequestTarget(get.method, get.target))),
            "GET / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");

  auto noAgent = ParseReq("GET http://a.test/ HTTP/1.1\r\n\r\n");
  auto fwd = ForwardedRequest(noAgent, ParseRequestTarget(noAgent.method, noAgent.target));
  EXPECT_FALSE(fwd.headers.Has("User-Agent"));
}

TEST(HttpRules, ClientResponse) {
  struct {
    const char* name;
    std::string wire;
    bool head;
    bool clientKeepAlive;
    bool keepAlive;
    std::string serialized;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nServer: s\r\n\r\n",
       false, true, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nServer: s\r\nProxy-Connection: keep-alive\r\nConnection: "
       "keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nServer: s\r\n\r\n", false, true, false,
       "HTTP/1.1 200 OK\r\nServer: s\r\nConnection: close\r\n\r\n"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\n", false, true, false,
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, true, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nProxy-Connection: keep-alive\r\nConnection: "
       "keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n"},
      // The connection ends after this response, so the client is told so.
      {"client did not ask", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", false, false,
       false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseParser p;
    if (c.head) p.SkipBody();
    p.PutHead(S(c.wire));
    ASSERT_TRUE(p.HeadDone());
    bool keep = !c.keepAlive;
    auto out = ClientResponse(p.Head(), c.clientKeepAlive, keep);
    EXPECT_EQ(keep, c.keepAlive);
    EXPECT_EQ(SerializeResponseHead(out), c.serialized);
  }
}

TEST(HttpRules, KeepAliveAndAttributes) {
  auto h = ParseReq("get http://a.test/p/q?z=1 HTTP/1.1\r\nProxy-Connection:  Keep-Alive \r\nX-A: 1\r\nX-A: 2\r\n\r\n");
  EXPECT_TRUE(WantsKeepAlive(h.headers));
  EXPECT_FALSE(WantsKeepAlive(ParseReq("GET http://a.test/ HTTP/1.1\r\n\r\n").headers));
  auto attrs = RequestAttributes(h, ParseRequestTarget(h.method, h.target));
  EXPECT_EQ(attrs[":method"], "GET");
  EXPECT_EQ(attrs[":path"], "/p/q");
  EXPECT_EQ(attrs["x-a"], "1");
  EXPECT_EQ(attrs["proxy-connection"], "Keep-Alive");
}

TEST(HttpWire, FixedReplies) {
  EXPECT_EQ(kConnectEstablished.size(), 39u);
  EXPECT_EQ(kProxyAuthRequired.size(), 87u);
  EXPECT_EQ(ChunkHeader(0x1a2b), "1a2b\r\n");
  EXPECT_EQ(blackhole::kHTTPResponse,
            "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n");
  // The error replies parse as complete, empty, closing responses.
  for (auto reply : {kBadRequest, kServiceUnavailable}) {
    ResponseParser p;
    auto step = p.PutHead(S(reply));
    EXPECT_EQ(step.consumed, reply.size());
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(*p.Head().headers.Get("Connection"), "close");
  }
}

}  // namespace
}  // namespace tessik::proxy::http
