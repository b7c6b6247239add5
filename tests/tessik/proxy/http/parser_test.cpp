// Incremental HTTP parsing: heads taken only when complete, bodies decoded, the next message's
// bytes left in place, interim responses, HEAD answers and malformed input.
#include "tessik/proxy/http/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tessik::proxy::http {
namespace {

std::span<const std::uint8_t> S(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds the body in pieces of `piece` bytes and returns the decoded body; rest gets what follows.
template <class P>
std::string ReadBody(P& p, std::string_view in, std::size_t piece, std::string_view* rest, Error* err = nullptr) {
  std::string body;
  std::string pending;
  std::size_t pos = 0;
  std::uint8_t out[7];
  while (!p.Done()) {
    auto step = p.PutBody(S(pending), out);
    pending.erase(0, step.consumed);
    body.append(reinterpret_cast<char*>(out), step.produced);
    if (step.err) {
      if (err) *err = step.err;
      break;
    }
    if (step.needMore) {
      if (pos == in.size()) {
        if (err) *err = p.PutEof();
        break;
      }
      auto take = std::min(piece, in.size() - pos);
      pending.append(in.substr(pos, take));
      pos += take;
    }
  }
  if (rest) *rest = in.substr(pos - pending.size());
  return body;
}

TEST(HttpParser, HeadArrivesInPieces) {
  std::string req = "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: other\r\nX-A: 1\r\nX-A: 2\r\n\r\n";
  RequestParser p;
  std::size_t used = 0;
  for (std::size_t end = 1; end <= req.size() && !p.HeadDone(); ++end) {
    auto step = p.PutHead(S(std::string_view(req).substr(used, end - used)));
    ASSERT_FALSE(step.err) << step.err.String();
    used += step.consumed;
    EXPECT_EQ(step.needMore, !p.HeadDone());
  }
  EXPECT_EQ(used, req.size());
  ASSERT_TRUE(p.HeadDone());
  auto h = p.Head();
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "http://example.com/a?b=1");
  EXPECT_EQ(h.framing, BodyFraming::None);
  EXPECT_TRUE(p.Done());
  ASSERT_EQ(h.headers.Fields().size(), 3u);
  EXPECT_EQ(*h.headers.Get("x-a"), "1");
}

TEST(HttpParser, BodiesAreDecodedAndTheNextRequestStays) {
  struct {
    const char* name;
    std::string head;
    std::string wire;
    BodyFraming framing;
    std::string body;
  } cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", "hello world", BodyFraming::Length,
       "hello world"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n", BodyFraming::Chunked, "hello world"},
      {"empty chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n",
       BodyFraming::Chunked, ""},
      {"empty chunked with a trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\nA: b\r\n\r\n",
       BodyFraming::Chunked, ""},
      {"zero length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "", BodyFraming::Length, ""},
  };
  const std::string next = "GET http://n/ HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    for (std::size_t piece : {1, 4, 1000}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      RequestParser p;
      std::string all = c.head + c.wire + next;
      auto step = p.PutHead(S(all));
      ASSERT_TRUE(p.HeadDone());
      EXPECT_EQ(step.consumed, c.head.size());
      EXPECT_EQ(p.Head().framing, c.framing);
      std::string_view rest;
      EXPECT_EQ(ReadBody(p, std::string_view(all).substr(step.consumed), piece, &rest), c.body);
      EXPECT_EQ(rest, next);
    }
  }
}

TEST(HttpParser, MalformedRequestsAreErrors) {
  const char* cases[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/9\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    RequestParser p;
    auto step = p.PutHead(S(c));
    EXPECT_TRUE(step.err) << "parsed";
  }
  RequestParser big;
  std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(kHeadLimit, 'a') + "\r\n\r\n";
  EXPECT_TRUE(big.PutHead(S(huge)).err);
}

TEST(HttpParser, LengthAndChunkedTogetherNeverFrameByLength) {
  // Forwarding the raw bytes of such a request would let the two ends disagree on where it ends.
  std::string req = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n";
  RequestParser p;
  auto step = p.PutHead(S(req));
  if (!step.err) EXPECT_EQ(p.Head().framing, BodyFraming::Chunked);
}

TEST(HttpParser, InterimResponsesAreMessagesOfTheirOwn) {
  std::string wire = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ResponseParser first;
  auto step = first.PutHead(S(wire));
  ASSERT_TRUE(first.HeadDone());
  EXPECT_EQ(first.Head().status, 100u);
  EXPECT_EQ(step.consumed, std::string("HTTP/1.1 100 Continue\r\n\r\n").size());
  EXPECT_TRUE(first.Done());
  ResponseParser second;
  auto s2 = second.PutHead(S(std::string_view(wire).substr(step.consumed)));
  ASSERT_TRUE(second.HeadDone());
  EXPECT_EQ(second.Head().status, 200u);
  EXPECT_EQ(second.Head().framing, BodyFraming::Length);
  std::string_view rest;
  EXPECT_EQ(ReadBody(second, std::string_view(wire).substr(step.consumed + s2.consumed), 1, &rest), "ok");
}

TEST(HttpParser, StatusBelow100IsMalformed) {
  ResponseParser p;
  EXPECT_TRUE(p.PutHead(S("HTTP/1.1 010 Odd\r\nContent-Length: 0\r\n\r\n")).err);
}

TEST(HttpParser, ResponseFramings) {
  {
    SCOPED_TRACE("until close");
    ResponseParser p;
    std::string wire = "HTTP/1.1 200 OK\r\n\r\n";
    p.PutHead(S(wire));
    EXPECT_EQ(p.Head().framing, BodyFraming::UntilClose);
    Error err;
    EXPECT_EQ(ReadBody(p, "all of it", 3, nullptr, &err), "all of it");
    EXPECT_FALSE(err);
    EXPECT_TRUE(p.Done());
  }
  {
    SCOPED_TRACE("HEAD answer with a length");
    ResponseParser p;
    p.SkipBody();
    p.PutHead(S("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"));
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(p.Head().framing, BodyFraming::None);
    EXPECT_EQ(*p.Head().headers.Get("Content-Length"), "1234");
  }
  {
    SCOPED_TRACE("length cut short");
    ResponseParser p;
    p.PutHead(S("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
    Error err;
    EXPECT_EQ(ReadBody(p, "short", 2, nullptr, &err), "short");
    EXPECT_TRUE(err);
  }
  {
    SCOPED_TRACE("no content");
    ResponseParser p;
    p.PutHead(S("HTTP/1.1 204 No Content\r\n\r\n"));
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(p.Head().framing, BodyFraming::None);
  }
}

}  // namespace
}  // namespace tessik::proxy::http
