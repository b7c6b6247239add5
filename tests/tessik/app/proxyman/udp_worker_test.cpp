// The UDP worker's idle clean-up on a manual clock: a session silent for more than 120 s is ended
// at the next clean-up (every 60 s), one silent for exactly 120 s is kept. Real datagrams on
// loopback feed the sessions.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "tessik/app/proxyman/inbound/worker.h"
#include "tessik/common/buf/io.h"

namespace tessik::proxyman::inbound {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Reads each session's datagrams until the worker ends the session; records what it saw.
class RecordingInbound final : public proxy::Inbound {
 public:
  std::vector<net::Network> Network() const override { return {net::Network::UDP}; }
  asio::awaitable<Error> Process(session::Context ctx, net::Network, std::shared_ptr<internet::Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher>) override {
    auto* datagrams = dynamic_cast<buf::Reader*>(conn.get());
    const net::Port client = ctx.inbound->Source.port;
    for (;;) {
      auto r = co_await datagrams->ReadMultiBuffer();
      {
        std::lock_guard lock(mu);
        received[client] += static_cast<int>(r.mb.Size());
      }
      if (r.err) break;
    }
    std::lock_guard lock(mu);
    ended[client] = true;
    co_return Error();
  }

  int Received(net::Port p) {
    std::lock_guard lock(mu);
    return received[p];
  }
  bool Ended(net::Port p) {
    std::lock_guard lock(mu);
    return ended[p];
  }

 private:
  std::mutex mu;
  std::map<net::Port, int> received;
  std::map<net::Port, bool> ended;
};

template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(UdpWorker, CleansUpSessionsSilentForMoreThan120Seconds) {
  auto clock = std::make_shared<signal::ManualScheduler>();
  auto inbound = std::make_shared<RecordingInbound>();
  WorkerSettings ws;
  ws.address = net::LocalHostIP();
  ws.proxy = inbound;
  ws.tag = "udp-in";
  ws.cleanupScheduler = clock;
  ws.clock = [clock] { return std::chrono::duration_cast<std::chrono::seconds>(clock->Now()).count(); };
  auto worker = NewUdpWorker(ws);
  ASSERT_FALSE(worker->Start());

  asio::io_context io;
  udp::endpoint to(asio::ip::address_v4::loopback(), worker->Port());
  struct Client {
    udp::socket sock;
    net::Port port;
  };
  auto client = [&] {
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    net::Port p = s.local_endpoint().port();
    return Client{std::move(s), p};
  };
  auto send = [&](Client& c) {
    int before = inbound->Received(c.port);
    c.sock.send_to(asio::buffer("x", 1), to);
    ASSERT_TRUE(eventually([&] { return inbound->Received(c.port) == before + 1; }));
  };

  // a starts the clean-up at t=0 (it runs at once, then every 60 s); b last speaks at t=59, c at t=60.
  Client a = client(), b = client(), c = client();
  send(a);
  clock->Advance(std::chrono::seconds(59));
  send(b);
  clock->Advance(std::chrono::seconds(1));
  send(c);
  clock->Advance(std::chrono::seconds(60));  // t=120: a silent for 120 s, kept
  EXPECT_FALSE(inbound->Ended(a.port));
  clock->Advance(std::chrono::seconds(60));  // t=180: a 180 s, b 121 s, c 120 s
  EXPECT_TRUE(eventually([&] { return inbound->Ended(a.port) && inbound->Ended(b.port); }));
  EXPECT_FALSE(inbound->Ended(c.port));
  // A new datagram from an ended client opens a new session.
  send(b);
  EXPECT_FALSE(worker->Close());
  EXPECT_TRUE(eventually([&] { return inbound->Ended(c.port); }));
}

}  // namespace
}  // namespace tessik::proxyman::inbound
