// The core instance built from the generated configuration (its protocols replaced by the
// line-protocol stand-ins): start, listen on test ports, carry a connection, count its bytes,
// close with a connection in flight; a busy port; the start-order errors of New.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "orvane/xcfg/config_builder.h"
#include "tessik/app/proxyman/inbound/always_on.h"
#include "tessik/app/proxyman/outbound/manager.h"
#include "tessik/core/instance.h"
#include "tessik/features/dns/client.h"
#include "tessik/features/inbound/inbound.h"
#include "tessik/features/outbound/outbound.h"
#include "tessik/features/policy/policy.h"
#include "tessik/features/routing/dispatcher.h"
#include "tessik/features/routing/router.h"
#include "tessik/features/stats/stats.h"
#include "tessik/infra/conf/loader.h"
#include "test_protocols.h"

namespace tessik::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr const char* kLink =
    "vless://0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d@nl1.example.test:8443?type=tcp&security=reality"
    "&sni=www.site.test&fp=firefox&pbk=u7Xq2n9AsK3pW0eLrT5yVbN1cZ4hG8dJfM6oQiE2xYw&sid=6ba85179e30d4fc2"
    "&flow=zelt-mork-vision#NL";

// Every line of the core log, for the assertions on its texts.
struct LogSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
};

class SinkWriter : public log::Writer {
 public:
  explicit SinkWriter(LogSink* s) : s_(s) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(s_->mu);
    s_->lines.emplace_back(line);
    s_->cv.notify_all();
  }

 private:
  LogSink* s_;
};

// The generated configuration with statistics, its listeners moved to ports the system picks.
config::Config generatedConfig(net::Port socksPort = 0, net::Port httpPort = 0) {
  auto built = orvane::xcfg::BuildFor(kLink, true, 10808, 10809, "orvane.test");
  EXPECT_FALSE(built.error);
  std::string doc = orvane::xcfg::withStats(built.document);
  auto cfg = conf::LoadConfig("json", std::string_view(doc));
  EXPECT_TRUE(cfg.Ok()) << cfg.error().String();
  config::Config c = *cfg;
  for (auto& in : c.Inbound) {
    net::Port p = in.Tag == "socks-in" ? socksPort : httpPort;
    in.ReceiverSettings.PortList = std::vector<net::PortRange>{{p, p}};
  }
  return c;
}

class InstanceTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Instance>> make(const config::Config& c) {
    NewOptions o;
    o.registry = &registry_;
    o.logFactory = [this](applog::LogType type, const std::string&) -> Result<std::shared_ptr<log::GeneralLogger>> {
      if (type == applog::LogType::None) return std::shared_ptr<log::GeneralLogger>();
      LogSink* s = &sink_;
      return log::NewGeneralLogger([s] { return std::unique_ptr<log::Writer>(new SinkWriter(s)); });
    };
    return Instance::New(c, std::move(o));
  }

  // The bound addresses of one inbound.
  std::vector<net::Destination> addrs(Instance& inst, const std::string& tag) {
    auto h = inst.GetFeature<features::inbound::Manager>()->GetHandler({}, tag);
    EXPECT_TRUE(h.Ok());
    return dynamic_cast<proxyman::inbound::AlwaysOnInboundHandler&>(**h).Addrs();
  }
  net::Port port(Instance& inst, const std::string& tag, net::Network n) {
    for (const auto& a : addrs(inst, tag))
      if (a.network == n) return a.port;
    ADD_FAILURE() << "no " << net::NetworkName(n) << " listener for " << tag;
    return 0;
  }

  Registry registry_ = testing::TestRegistry();
  LogSink sink_;
};

// Sends the target line and the payload, and reads the payload's echo.
std::string roundTrip(tcp::socket& s, const std::string& head, const std::string& payload) {
  asio::write(s, asio::buffer(head + payload));
  std::string got(payload.size(), '\0');
  asio::read(s, asio::buffer(got.data(), got.size()));
  return got;
}

// A counter's value once it reaches `want` (a write is counted when its completion runs, which
// may be just after the echo reached the client), or its last value after a few seconds.
std::int64_t counter(Instance& inst, const std::string& name, std::int64_t want) {
  auto c = inst.GetFeature<features::stats::Manager>()->GetCounter(name);
  if (!c) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (c->Value() != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return c->Value();
}

bool refused(net::Port p) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
  return ec == asio::error::connection_refused;
}

TEST_F(InstanceTest, CarriesAndCountsAConnectionAndClosesWithOneInFlight) {
  testing::EchoServer echo;
  auto inst = make(generatedConfig());
  ASSERT_TRUE(inst.Ok()) << inst.error().String();
  ASSERT_FALSE((*inst)->Start());
  EXPECT_TRUE((*inst)->IsRunning());
  EXPECT_TRUE(sink_.waitFor("Tessik 26.3.27 started"));

  // Both listeners on exactly the loopback address the configuration names; socks-in also UDP.
  auto socks = addrs(**inst, "socks-in");
  ASSERT_EQ(socks.size(), 2u);
  for (const auto& a : socks) EXPECT_EQ(a.address, net::LocalHostIP());
  net::Port socksPort = port(**inst, "socks-in", net::Network::TCP);
  net::Port udpPort = port(**inst, "socks-in", net::Network::UDP);
  net::Port httpPort = port(**inst, "http-in", net::Network::TCP);

  asio::io_context io;
  // The target is on 127.0.0.1, so the private-range rule sends it to "direct".
  const std::string head = "127.0.0.1:" + std::to_string(echo.Port()) + "\n";
  const std::string payload(20000, 'x');
  {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), socksPort));
    EXPECT_EQ(roundTrip(s, head, payload), payload);
  }
  // The counters of the outbound that carried it; "proxy" carried nothing.
  EXPECT_EQ(counter(**inst, "outbound>>>direct>>>traffic>>>uplink", 20000), 20000);
  EXPECT_EQ(counter(**inst, "outbound>>>direct>>>traffic>>>downlink", 20000), 20000);
  EXPECT_EQ(counter(**inst, "outbound>>>proxy>>>traffic>>>uplink", 0), 0);

  // A datagram session on the socks-in UDP worker.
  {
    udp::socket u(io, udp::endpoint(udp::v4(), 0));
    u.send_to(asio::buffer("ping", 4), udp::endpoint(asio::ip::address_v4::loopback(), udpPort));
    std::array<char, 16> got{};
    udp::endpoint from;
    std::size_t n = u.receive_from(asio::buffer(got), from);
    EXPECT_EQ(std::string(got.data(), n), "ping");
    EXPECT_EQ(from.port(), udpPort);
  }

  // A connection in flight while the instance closes: the listeners go, the connection goes on
  // until its client ends it, and then everything it held is released.
  tcp::socket inFlight(io);
  inFlight.connect(tcp::endpoint(asio::ip::address_v4::loopback(), httpPort));
  EXPECT_EQ(roundTrip(inFlight, head, "before"), "before");
  std::weak_ptr<features::routing::Dispatcher> dispatcher = (*inst)->GetFeature<features::routing::Dispatcher>();
  EXPECT_FALSE((*inst)->Close());
  EXPECT_FALSE((*inst)->IsRunning());
  EXPECT_TRUE(refused(socksPort));
  EXPECT_TRUE(refused(httpPort));
  asio::write(inFlight, asio::buffer(std::string("after")));
  std::string got(5, '\0');
  asio::read(inFlight, asio::buffer(got.data(), got.size()));
  EXPECT_EQ(got, "after");
  inst = Error::New("dropped");
  EXPECT_FALSE(dispatcher.expired());  // still held by the connection
  inFlight.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  asio::read(inFlight, asio::buffer(got.data(), 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!dispatcher.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dispatcher.expired());
}

TEST_F(InstanceTest, BusyPortFailsStartWithTheBindMessage) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto inst = make(generatedConfig(taken.local_endpoint().port(), 0));
  ASSERT_TRUE(inst.Ok()) << inst.error().String();
  Error err = (*inst)->Start();
  ASSERT_TRUE(err);
  std::string text = err.String();
  EXPECT_NE(text.find("bind"), std::string::npos) << text;
  EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to listen TCP on"), std::string::npos) << text;
  EXPECT_FALSE((*inst)->Close());
}

TEST_F(InstanceTest, ListenerBindsOnlyTheGivenAddress) {
  auto inst = make(generatedConfig());
  ASSERT_TRUE(inst.Ok());
  ASSERT_FALSE((*inst)->Start());
  net::Port p = port(**inst, "http-in", net::Network::TCP);
  asio::io_context io;
  tcp::socket other(io);
  boost::system::error_code ec;
  other.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.2"), p), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  tcp::socket same(io);
  same.connect(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
  EXPECT_FALSE(ec);
  // The accepted connection ends with its client, before the instance closes.
  same.close();
  EXPECT_FALSE((*inst)->Close());
}

TEST_F(InstanceTest, NewRefusesBadHandlerSetsInOrder) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, Registry&)> change;
    std::string error;
  };
  auto outboundAsInbound = [](const CreateContext&, const config::SocksServerConfig&)
      -> Result<std::shared_ptr<proxy::Object>> {
    return std::shared_ptr<proxy::Object>(std::make_shared<testing::DialingOutbound>());
  };
  std::vector<Case> cases = {
      {"duplicate outbound tag", [](config::Config& c, Registry&) { c.Outbound[2].Tag = "direct"; },
       "existing tag found: direct"},
      {"duplicate inbound tag", [](config::Config& c, Registry&) { c.Inbound[1].Tag = "socks-in"; },
       "existing tag found: socks-in"},
      {"protocol without a creator",
       [](config::Config&, Registry& r) { r = Registry(); },
       "tessik.proxy.socks.ServerConfig is not registered"},
      {"inbound settings making an outbound",
       [&](config::Config&, Registry& r) { r.Replace<config::SocksServerConfig>(outboundAsInbound); },
       "not an inbound proxy."},
      {"listening on a domain",
       [](config::Config& c, Registry&) { c.Inbound[0].ReceiverSettings.Listen = config::IPOrDomain{net::Address::Domain("a.test")}; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = generatedConfig();
    registry_ = testing::TestRegistry();
    c.change(cfg, registry_);
    auto inst = make(cfg);
    if (c.error.empty()) {
      // Accepted by New; the listener refuses it at Start.
      ASSERT_TRUE(inst.Ok()) << inst.error().String();
      Error err = (*inst)->Start();
      ASSERT_TRUE(err);
      EXPECT_NE(err.String().find("domain address is not allowed for listening: a.test"), std::string::npos)
          << err.String();
      EXPECT_FALSE((*inst)->Close());
      continue;
    }
    ASSERT_FALSE(inst.Ok());
    EXPECT_NE(inst.error().String().find(c.error), std::string::npos) << inst.error().String();
  }
}

TEST_F(InstanceTest, DefaultFeaturesFillMissingRoles) {
  config::Config cfg;
  cfg.App = {config::DispatcherConfig{}, config::InboundManagerConfig{}, config::OutboundManagerConfig{}};
  auto inst = make(cfg);
  ASSERT_TRUE(inst.Ok()) << inst.error().String();
  EXPECT_NE((*inst)->GetFeature<features::dns::Client>(), nullptr);
  EXPECT_NE((*inst)->GetFeature<features::policy::Manager>(), nullptr);
  EXPECT_NE((*inst)->GetFeature<features::stats::Manager>(), nullptr);
  auto router = (*inst)->GetFeature<features::routing::Router>();
  ASSERT_NE(router, nullptr);
  EXPECT_EQ((*inst)->GetFeature<features::policy::Manager>()->ForLevel(1).timeouts.ConnectionIdle,
            std::chrono::seconds(600));

  // Without an outbound manager the dispatcher's needs stay unresolved.
  config::Config missing;
  missing.App = {config::DispatcherConfig{}};
  auto bad = make(missing);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.error().Message(), "not all dependencies are resolved.");
}

TEST_F(InstanceTest, ResolutionsWaitForTheirRoles) {
  config::Config cfg;
  cfg.App = {config::InboundManagerConfig{}};
  auto inst = make(cfg);
  ASSERT_TRUE(inst.Ok());
  int calls = 0;
  std::shared_ptr<features::outbound::Manager> seen;
  EXPECT_FALSE((*inst)->RequireFeatures<features::inbound::Manager>([&](auto) { ++calls; }));
  EXPECT_EQ(calls, 1);  // already there: called at once
  EXPECT_FALSE((*inst)->OptionalFeatures<features::outbound::Manager>(
      [&](std::shared_ptr<features::outbound::Manager> m) {
        seen = m;
        return Error::New("from the callback");
      }));
  EXPECT_EQ(seen, nullptr);
  Error err = (*inst)->AddFeature(std::make_shared<proxyman::outbound::Manager>());
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(err.Message(), "from the callback");  // the last callback's error comes back
}

}  // namespace
}  // namespace tessik::core
