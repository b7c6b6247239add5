// The direct exit's UDP path on real loopback sockets: where each datagram goes, how replies are
// marked, the per-flow domain cache, unresolvable domains, the override, the counters, and the
// domain strategy applied before the dial.
#include <gtest/gtest.h>

#include "tessik/transport/internet/lookup.h"
#include "udp_world.h"
#include "../../wine.h"

namespace tessik::testing {
namespace {

struct UdpExit : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<TableDns> dns = std::make_shared<TableDns>();
  std::shared_ptr<CountingUdpDialer> dialer = std::make_shared<CountingUdpDialer>();
  void SetUp() override {
    dns->answers["echo.test"] = {net::LocalHostIP()};
    dns->answers["other.test"] = {net::Address::IPv4({127, 0, 0, 2})};
    internet::InitDnsClient(dns);
  }
  static config::FreedomConfig WithStrategy(config::DomainStrategy s) {
    config::FreedomConfig c;
    c.domainStrategy = s;
    return c;
  }
};

TEST_F(UdpExit, RepliesFromTheDialledDomainComeBackUnderItOthersUnderTheirAddress) {
  UdpEcho local(io, "127.0.0.1");
  local.AlsoOnIPv6Loopback(io);
  UdpEcho other(io, "127.0.0.2");
  UdpEcho relayed(io, "127.0.0.1", "127.0.0.2");  // answers from another address

  UdpFlow flow(io, config::FreedomConfig{}, Udp("localhost", local.Port()), dialer);
  struct Case {
    std::string name;
    std::optional<net::Destination> to;
    net::Destination wantFrom;
  } cases[] = {
      {"own destination, the dialled domain", Udp("localhost", local.Port()), Udp("localhost", local.Port())},
      {"no destination of its own: the dialled peer", std::nullopt, Udp("localhost", local.Port())},
      {"another peer by address", Udp("127.0.0.2", other.Port()), Udp("127.0.0.2", other.Port())},
      {"a peer answering from elsewhere", Udp("127.0.0.1", relayed.Port()), Udp("127.0.0.2", relayed.ReplyPort())},
  };
  std::int64_t sent = 0, got = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flow.Send(c.name, c.to);
    sent += static_cast<std::int64_t>(c.name.size());
    auto r = flow.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, "reply:" + c.name);
    ASSERT_TRUE(r->from);
    if (c.wantFrom.address != net::Address::IPv4({127, 0, 0, 2}) || !SecondLoopbackHostLooksLikeFirst()) {
      EXPECT_EQ(r->from->String(), c.wantFrom.String());
    }
    got += static_cast<std::int64_t>(r->payload.size());
  }
  // One dial for the whole flow; both directions counted through the counting connection.
  EXPECT_EQ(dialer->dialled.size(), 1u);
  EXPECT_EQ(dialer->up->Value(), sent);
  EXPECT_EQ(dialer->down->Value(), got);
  EXPECT_EQ(flow.Ctx().outbounds->back().Name, "freedom");
}

TEST_F(UdpExit, TwoDatagramsToOneDomainResolveItOnce) {
  UdpEcho echo(io, "127.0.0.1");
  UdpFlow flow(io, WithStrategy(config::DomainStrategy::UseIP), Udp("127.0.0.1", echo.Port()), dialer);
  for (std::string payload : {"first", "second"}) {
    flow.Send(payload, Udp("echo.test", echo.Port()));
    auto r = flow.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, "reply:" + payload);
    // Only the dialled domain maps back; this one was resolved by the writer.
    EXPECT_EQ(r->from->String(), "udp:127.0.0.1:" + std::to_string(echo.Port()));
  }
  ASSERT_EQ(dns->Count("echo.test"), 1);
  // The socket is IPv4, so only IPv4 is asked for.
  EXPECT_EQ(dns->asked[0], (TableDns::Question{"echo.test", true, false}));
}

TEST_F(UdpExit, AnUnresolvableDomainDropsThatDatagramOnly) {
  struct Case {
    std::string name;
    config::DomainStrategy strategy;
    std::string domain;
    bool delivered;
    int questions;  // asked of the core's DNS client for the domain, over two datagrams
  } cases[] = {
      {"force: unknown domain dropped", config::DomainStrategy::ForceIP, "nowhere.test", false, 2},
      {"use: falls through to the system resolver", config::DomainStrategy::UseIP, "localhost", true, 1},
      {"as is: the system resolver only", config::DomainStrategy::AsIs, "localhost", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns->asked.clear();
    UdpEcho echo(io, "127.0.0.1");
    echo.AlsoOnIPv6Loopback(io);
    UdpFlow flow(io, WithStrategy(c.strategy), Udp("127.0.0.1", echo.Port()), dialer);
    for (int round = 0; round < 2; ++round) {
      flow.Send("to the domain", Udp(c.domain, echo.Port()));
      auto r = flow.Receive(c.delivered ? std::chrono::seconds(5) : std::chrono::milliseconds(300));
      EXPECT_EQ(r.has_value(), c.delivered);
      // The flow goes on: a datagram to a known peer still gets through.
      flow.Send("after");
      r = flow.Receive();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->payload, "reply:after");
    }
    EXPECT_EQ(dns->Count(c.domain), c.questions);
    EXPECT_FALSE(flow.Result(std::chrono::milliseconds(0)).has_value());  // still running
  }
}

TEST_F(UdpExit, OverrideSendsEverythingToItAndLeavesRepliesUnmarked) {
  UdpEcho echo(io, "127.0.0.1");
  struct Case {
    std::string name;
    std::string address;  // "0.0.0.0": no address override
    bool portOnly;
  } cases[] = {
      {"address and port", "127.0.0.1", false},
      {"port only, wildcard address", "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::FreedomConfig cfg;
    config::FreedomConfig::Redirect redirect;
    redirect.Address.address = net::ParseAddress(c.address);
    redirect.Port = echo.Port();
    cfg.DestinationOverride = redirect;
    // Without the address override the target must already be the echo's address.
    net::Destination target = c.portOnly ? Udp("127.0.0.1", 9) : Udp("127.0.0.2", 9);
    CountingUdpDialer* d = dialer.get();
    d->dialled.clear();
    UdpFlow flow(io, cfg, target, dialer);
    flow.Send("one", Udp(c.portOnly ? "127.0.0.1" : "127.0.0.2", 7));
    flow.Send("two", Udp("localhost", 7));
    for (std::string want : {"reply:one", "reply:two"}) {
      auto r = flow.Receive();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->payload, want);
      EXPECT_FALSE(r->from);  // the inbound names the source itself
    }
    ASSERT_EQ(d->dialled.size(), 1u);
    EXPECT_EQ(d->dialled[0].String(), "udp:127.0.0.1:" + std::to_string(echo.Port()));
  }
}

TEST_F(UdpExit, DomainStrategyResolvesBeforeTheDial) {
  UdpEcho echo(io, "127.0.0.1");
  echo.AlsoOnIPv6Loopback(io);
  struct Case {
    std::string name;
    config::DomainStrategy strategy;
    std::string domain;
    net::Destination original;  // the session's original target
    std::vector<TableDns::Question> asked;
    std::string dialled;  // host the dialer was given; empty: never dialled
  } cases[] = {
      {"use: both families", config::DomainStrategy::UseIP, "echo.test", {}, {{"echo.test", true, true}}, "127.0.0.1"},
      {"use over UDP for an IPv4 original target: IPv4 first",
       config::DomainStrategy::UseIP,
       "echo.test",
       Udp("127.0.0.9", 1),
       {{"echo.test", true, false}},
       "127.0.0.1"},
      {"force IPv6 then IPv4 falls back", config::DomainStrategy::ForceIP64, "echo.test", {},
       {{"echo.test", false, true}, {"echo.test", true, false}}, "127.0.0.1"},
      {"use: unknown to the DNS client, dialled by name", config::DomainStrategy::UseIP, "localhost", {},
       {{"localhost", true, true}}, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns->asked.clear();
    dialer->dialled.clear();
    UdpFlow flow(io, WithStrategy(c.strategy), Udp(c.domain, echo.Port()), dialer, c.original);
    flow.Send("ping");
    auto r = flow.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, "reply:ping");
    EXPECT_EQ(dns->asked, c.asked);
    ASSERT_EQ(dialer->dialled.size(), 1u);
    EXPECT_EQ(dialer->dialled[0].address.String(), c.dialled);
  }
}

TEST_F(UdpExit, ForceStrategyWithoutAnswerFailsEveryAttempt) {
  UdpFlow flow(io, WithStrategy(config::DomainStrategy::ForceIP), Udp("nowhere.test", 53), dialer);
  auto err = flow.Result(std::chrono::seconds(10));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->String().starts_with("failed to open connection to udp:nowhere.test:53")) << err->String();
  EXPECT_NE(err->String().find("failed to get IP address for domain nowhere.test"), std::string::npos);
  EXPECT_TRUE(dialer->dialled.empty());
  EXPECT_EQ(dns->Count("nowhere.test"), 5);
}

// The addresses joined by ",", or the error.
asio::awaitable<std::string> lookupText(std::string domain, config::DomainStrategy s, net::Address local) {
  auto r = co_await internet::LookupForIP(domain, s, local);
  if (!r.Ok()) co_return r.error().String();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.String();
  co_return out;
}

TEST(LookupForIP, AsksByStrategyAndLocalAddress) {
  auto dns = std::make_shared<TableDns>();
  dns->answers["v4.test"] = {net::Address::IPv4({10, 0, 0, 1})};
  dns->answers["v6.test"] = {net::ParseAddress("fd00::1")};
  dns->answers["both.test"] = {net::Address::IPv4({10, 0, 0, 1}), net::ParseAddress("fd00::1")};
  using S = config::DomainStrategy;
  struct Case {
    std::string name;
    std::string domain;
    S strategy;
    std::string local;  // empty: none
    std::vector<TableDns::Question> asked;
    std::string result;  // addresses joined by ",", or the error
  } cases[] = {
      {"use ip: both families", "both.test", S::UseIP, "", {{"both.test", true, true}}, "10.0.0.1,[fd00::1]"},
      {"narrowed by an IPv4 local address", "both.test", S::UseIP, "0.0.0.0", {{"both.test", true, false}},
       "10.0.0.1"},
      {"narrowed by an IPv6 local address", "both.test", S::UseIP, "::", {{"both.test", false, true}},
       "[fd00::1]"},
      {"IPv4 then IPv6", "v6.test", S::UseIP46, "", {{"v6.test", true, false}, {"v6.test", false, true}},
       "[fd00::1]"},
      {"no fallback with a local address", "v6.test", S::ForceIP46, "127.0.0.1", {{"v6.test", true, false}},
       "empty response"},
      {"IPv6 only", "v4.test", S::UseIP6, "", {{"v4.test", false, true}}, "empty response"},
      {"IPv6 wanted, IPv4 local: nothing to ask", "v6.test", S::ForceIP6, "127.0.0.1", {}, "empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internet::InitDnsClient(dns);
    dns->asked.clear();
    asio::io_context io;
    net::Address local = c.local.empty() ? net::Address() : net::ParseAddress(c.local);
    EXPECT_EQ(RunCo(io, lookupText(c.domain, c.strategy, local)), c.result);
    EXPECT_EQ(dns->asked, c.asked);
  }
  // Once the client is gone (its instance closed), lookups fail as before the hand-over.
  dns.reset();
  asio::io_context io;
  EXPECT_EQ(RunCo(io, lookupText("v4.test", S::UseIP, {})), "DNS client not initialized");
}

}  // namespace
}  // namespace tessik::testing
