/*
 * Feeds raw request bytes to SniffHTTP and compares the domain or the kind of error that comes
 * back. A table covers request heads, cut input and foreign bytes, and a second test covers the
 * optional attribute map. Input goes through Text, and errors go through Kind so that they compare
 * as plain strings.
 */
#include "tessik/app/dispatcher/http_sniffer.h"

#include "sniffer_test_util.h"

namespace tessik::dispatcher {
namespace {

using test::Kind;
using test::Text;

TEST(SniffHTTP, Requests) {
  struct Case {
    std::string input;
    // One field serves both outcomes: a case that wants "no clue" also fails when sniffing
    // succeeds, because the domain found then differs from that text.
    std::string want;  // the domain, or the kind of error
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: A.Test:8080\r\n\r\n", "a.test"},
      {"get / HTTP/1.1\r\nhost:example.test\r\nAccept: */*\r\n\r\n", "example.test"},
      {"POST /x HTTP/1.1\r\nHOST:   b.test  \r\n\r\n", "b.test"},
      {"CONNECT c.test:443 HTTP/1.1\r\nHost: c.test:443\r\n\r\n", "c.test"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "10.0.0.1"},
      {"GET / HTTP/1.1\r\nHost: [2001:DB8::1]:80\r\n\r\n", "[2001:db8::1]"},
      {"GET / HTTP/1.1\nHost: lf.test\n\n", "lf.test"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: late.test\r\n", "late.test"},  // head not finished yet
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "no clue"},
      {"POST / HTTP/1.1\r\nAccept: */*\r\n\r\nhost: body.test\r\n", "no clue"},  // a body line is no header
      {"GET / HTTP/1.1\r\nHost: a.test:http\r\n\r\n", "invalid port range: http"},
      {"GE", "no clue"},
      {"PUT", "no clue"},  // shorter than "post", compared before "put"
      {"BREW / HTTP/1.1\r\n\r\n", "not an HTTP method"},
      {"\x16\x03\x01\x01\x05" "hello, world", "not an HTTP method"},
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(Text(c.input));
    if (r) {
      EXPECT_EQ(r->Protocol, "http1");
      EXPECT_EQ(r->Domain, c.want) << c.input;
    } else {
      EXPECT_EQ(Kind(r.error()), c.want) << c.input;
    }
  }
}

// Header names arrive in lower case while values keep theirs, so "X-Thing: Some Value" is found
// under "x-thing". A map that already holds an entry is left as it was, yet sniffing still
// succeeds.
TEST(SniffHTTP, CapturesAttributesOnlyIntoAnEmptyMap) {
  std::map<std::string, std::string> attrs;
  auto input = Text("GET /path?q=1 HTTP/1.1\r\nHost: a.test\r\nX-Thing: Some Value\r\n\r\n");
  ASSERT_TRUE(SniffHTTP(input, &attrs));
  EXPECT_EQ(attrs[":method"], "GET");
  EXPECT_EQ(attrs[":path"], "/path?q=1");
  EXPECT_EQ(attrs["host"], "a.test");
  EXPECT_EQ(attrs["x-thing"], "Some Value");

  std::map<std::string, std::string> preset{{"k", "v"}};
  ASSERT_TRUE(SniffHTTP(input, &preset));
  EXPECT_EQ(preset.size(), 1u);
}

}  // namespace
}  // namespace tessik::dispatcher
