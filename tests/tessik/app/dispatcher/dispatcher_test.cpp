// DefaultDispatcher on real bytes: an OpenSSL ClientHello arriving in two pieces (cut inside the
// server name), an HTTP request, silence; route-only against a full override; excluded domains;
// a route to a tag no outbound has. The outbound records what the dispatcher handed it.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../co_run.h"
#include "sniffer_test_util.h"
#include "tessik/core/instance.h"
#include "tessik/features/routing/dispatcher.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::dispatcher {
namespace {

namespace asio = boost::asio;
using test::Bytes;

struct Seen {
  bool called = false;
  session::Outbound outbound;
  std::string protocol;
  std::string bytes;
};

// Reads the whole uplink and notes the connection's records as the outbound sees them.
class RecordingOutbound final : public proxy::Outbound {
 public:
  explicit RecordingOutbound(Seen* seen) : seen_(seen) {}
  asio::awaitable<Error> Process(session::Context ctx, buf::Link link, std::shared_ptr<internet::Dialer>) override {
    seen_->called = true;
    seen_->outbound = ctx.outbounds->back();
    seen_->protocol = ctx.content->Protocol;
    for (;;) {
      buf::ReadResult r = co_await link.reader->ReadMultiBuffer();
      seen_->bytes += r.mb.String();
      if (r.err) co_return r.err;
    }
  }

 private:
  Seen* seen_;
};

struct Case {
  std::string name;
  net::Destination dest;
  std::vector<std::string> pieces;  // written with a pause between them, then the stream ends
  bool routeOnly = true;
  std::vector<std::string> excluded;
  // Expected:
  std::string protocol;
  net::Destination target;
  net::Destination routeTarget;
  std::string tag;
};

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<core::Instance> make() {
    config::Config c;
    c.App = {config::DispatcherConfig{}, config::OutboundManagerConfig{}};
    config::RouterConfig rc;
    config::RoutingRule toRouted;
    toRouted.TargetTag = "routed";
    toRouted.Domain = {config::DomainMatcher{config::DomainType::Full, "www.example.test"}};
    config::RoutingRule toNowhere;
    toNowhere.TargetTag = "nowhere";
    toNowhere.Domain = {config::DomainMatcher{config::DomainType::Full, "gone.test"}};
    rc.Rule = {toRouted, toNowhere};
    c.App.push_back(rc);
    config::OutboundHandlerConfig def, routed;
    def.Tag = "default";
    def.proxySettings = config::FreedomConfig{};
    routed.Tag = "routed";
    routed.proxySettings = config::FreedomConfig{};
    c.Outbound = {def, routed};
    registry_ = core::Registry::Global();
    registry_.Replace<config::FreedomConfig>(
        [this](const core::CreateContext&, const config::FreedomConfig&) -> Result<std::shared_ptr<proxy::Object>> {
          return std::shared_ptr<proxy::Object>(std::make_shared<RecordingOutbound>(&seen_));
        });
    auto inst = core::Instance::New(c, &registry_);
    EXPECT_TRUE(inst.Ok()) << inst.error().String();
    return *inst;
  }

  // Dispatches, writes the pieces 60 ms apart, ends the stream and drains the downlink.
  Error run(const Case& c) {
    auto inst = make();
    auto d = inst->GetFeature<features::routing::Dispatcher>();
    session::Context ctx;
    auto content = std::make_shared<session::Content>();
    content->SniffingRequest.Enabled = true;
    content->SniffingRequest.RouteOnly = c.routeOnly;
    content->SniffingRequest.OverrideDestinationForProtocol = {"http", "tls", "quic"};
    content->SniffingRequest.ExcludeForDomain = c.excluded;
    ctx = ctx.WithContent(content);
    return testing::RunCo(io_, [](std::shared_ptr<features::routing::Dispatcher> d, session::Context ctx,
                                  Case c) -> asio::awaitable<Error> {
      auto link = co_await d->Dispatch(ctx, c.dest);
      if (!link.Ok()) co_return link.error();
      auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        if (i > 0) {
          asio::steady_timer t(ex, std::chrono::milliseconds(60));
          co_await t.async_wait(asio::use_awaitable);
        }
        auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.pieces[i].data()),
                                                   c.pieces[i].size());
        Error err = co_await link->writer->WriteMultiBuffer(buf::MultiBuffer(buf::Buffer::FromBytes(bytes)));
        if (err) co_return err;
      }
      if (c.pieces.empty()) {
        asio::steady_timer t(ex, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
      }
      dynamic_cast<pipe::Writer&>(*link->writer).Close();
      buf::ReadResult r = co_await link->reader->ReadMultiBuffer();
      co_return r.err;
    }(d, ctx, c));
  }

  asio::io_context io_;
  core::Registry registry_;
  Seen seen_;
};

TEST_F(DispatcherTest, SniffsRealBytesAndRoutes) {
  Bytes hello = test::ReadData("openssl_client_hello.bin");
  const std::size_t midName = 153 + 5;  // inside "www.example.test"
  std::string first = str(Bytes(hello.begin(), hello.begin() + midName));
  std::string rest = str(Bytes(hello.begin() + midName, hello.end()));
  const net::Destination ip = net::TCPDestination(net::ParseAddress("93.184.216.34"), 443);
  const net::Destination name = net::TCPDestination(net::Address::Domain("www.example.test"), 443);
  const std::string request = "GET / HTTP/1.1\r\nHost: A.Test:8080\r\nUser-Agent: t\r\n\r\n";
  const net::Destination web = net::TCPDestination(net::ParseAddress("10.0.0.1"), 80);

  std::vector<Case> cases = {
      {"tls in two pieces, route only", ip, {first, rest}, true, {}, "tls", ip, name, "routed"},
      {"tls, destination overridden", ip, {first, rest}, false, {}, "tls", name, {}, "routed"},
      {"tls, excluded domain", ip, {str(hello)}, true, {"www.example.test"}, "tls", ip, {}, "default"},
      {"tls, excluded by pattern", ip, {str(hello)}, true, {"regexp:example\\.test$"}, "tls", ip, {}, "default"},
      {"http host, lower-cased", web, {request}, true, {}, "http1", web,
       net::TCPDestination(net::Address::Domain("a.test"), 80), "default"},
      {"client sends nothing", ip, {}, true, {}, "", ip, {}, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen();
    auto started = std::chrono::steady_clock::now();
    Error err = run(c);
    EXPECT_TRUE(err.IsEof()) << err.String();
    ASSERT_TRUE(seen_.called);
    EXPECT_EQ(seen_.protocol, c.protocol);
    EXPECT_EQ(seen_.outbound.Target, c.target);
    EXPECT_EQ(seen_.outbound.OriginalTarget, c.dest);
    EXPECT_EQ(seen_.outbound.RouteTarget, c.routeTarget);
    EXPECT_EQ(seen_.outbound.Tag, c.tag);
    std::string all;
    for (const auto& p : c.pieces) all += p;
    EXPECT_EQ(seen_.bytes, all);  // every byte read while sniffing reaches the outbound, in order
    if (c.pieces.empty()) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    }
  }
}

TEST_F(DispatcherTest, RouteToMissingOutboundEndsTheLink) {
  Case c{"gone", net::TCPDestination(net::ParseAddress("10.0.0.1"), 80),
         {"GET / HTTP/1.1\r\nHost: gone.test\r\n\r\n"}};
  Error err = run(c);
  EXPECT_TRUE(err.IsEof()) << err.String();
  EXPECT_FALSE(seen_.called);
}

TEST_F(DispatcherTest, RefusesAnInvalidDestination) {
  auto inst = make();
  auto d = inst->GetFeature<features::routing::Dispatcher>();
  Error err = testing::RunCo(io_, [](std::shared_ptr<features::routing::Dispatcher> d) -> asio::awaitable<Error> {
    // Named, not braced temporaries: g++ 12 mishandles those as coroutine arguments.
    session::Context ctx;
    net::Destination none;
    auto r = co_await d->Dispatch(ctx, none);
    co_return r.error();
  }(d));
  EXPECT_EQ(err.Message(), "Dispatcher: Invalid destination.");
}

}  // namespace
}  // namespace tessik::dispatcher
