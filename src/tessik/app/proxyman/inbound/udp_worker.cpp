// The UDP worker: one session per client address, fed by the listener's receive task through a
// pipe that drops what does not fit; idle sessions are cleaned every 60 s.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "tessik/app/proxyman/inbound/worker.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/signal/done.h"
#include "tessik/common/signal/scheduler.h"
#include "tessik/common/task/periodic.h"
#include "tessik/transport/internet/udp/hub.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::proxyman::inbound {

namespace asio = boost::asio;

namespace {

// Turns datagrams arriving on one listening socket into per-client sessions that a proxy protocol
// can serve like a connection. The hub hands a packet to handlePacket, which finds or makes the
// client's UdpConn, feeds its pipe and, for a new one, spawns serve to run the proxy on it;
// replies go back through WriteAll and the shared hub. One mutex guards the hub, the checker and
// the session map, while sessions are closed outside it. A session leaves the map through serve,
// the idle clean-up or the worker's Close.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Identifies a session in the map. handlePacket fills only src, so dest adds the same text to
// every key and sessions differ by client address alone.
struct ConnID {
  net::Destination src;
  net::Destination dest;
  std::string Key() const { return src.String() + "|" + dest.String(); }
};

// One client's session: datagrams from the client are read as buffers from the pipe; each write
// sends one datagram back through the listener.
class UdpConn final : public internet::Connection, public buf::Reader {
 public:
  UdpConn(std::shared_ptr<internet::udp::Hub> hub, net::Destination remote, net::Destination local,
          std::shared_ptr<stats::Counter> up, std::shared_ptr<stats::Counter> down, std::function<std::int64_t()> clock)
      : hub_(std::move(hub)), remote_(std::move(remote)), local_(std::move(local)), uplink_(std::move(up)),
        downlink_(std::move(down)), clock_(std::move(clock)) {
    // The pipe holds 16 KiB and discards what exceeds it, so a slow proxy loses datagrams instead
    // of holding up the listener's packet task.
    auto p = pipe::New(pipe::DiscardOverflow(pipe::WithSizeLimit(16 * 1024)));
    reader_ = p.reader;
    writer_ = p.writer;
    touch();
  }

  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r = co_await reader_->ReadMultiBuffer();
    touch();
    // Uplink bytes are counted when the proxy takes them from the pipe, so datagrams dropped on
    // overflow are not included.
    if (uplink_) uplink_->Add(r.mb.Len());
    co_return r;
  }

  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t>) override {
    co_return net::IoResult{0, Error::New("a UDP session is read by datagrams")};
  }

  // Joins all pieces into one buffer first, because each WriteTo sends one datagram: pieces of 10
  // and 500 bytes must leave as a single datagram of 510, not as two.
  boost::asio::awaitable<net::IoResult> WriteAll(std::span<const asio::const_buffer> pieces) override {
    std::vector<std::uint8_t> datagram;
    for (const auto& p : pieces) {
      auto* d = static_cast<const std::uint8_t*>(p.data());
      datagram.insert(datagram.end(), d, d + p.size());
    }
    // The local copy keeps the hub alive in the coroutine frame while the send is suspended.
    auto hub = hub_;
    Result<std::size_t> n = co_await hub->WriteTo(datagram, remote_);
    if (!n.Ok()) co_return net::IoResult{0, n.error()};
    if (downlink_) downlink_->Add(static_cast<std::int64_t>(*n));
    touch();
    co_return net::IoResult{*n, Error()};
  }

  // May run more than once for a session, for example from clean and then from serve, so each step
  // has to tolerate repetition. Closing done makes getConnection replace this session, and closing
  // the writer lets a waiting read end.
  void Close() override {
    if (cancel) cancel->Close();
    done.Close();
    writer_->Close();
  }
  net::Destination LocalAddr() const override { return local_; }
  net::Destination RemoteAddr() const override { return remote_; }
  bool IsDatagram() const override { return true; }

  buf::awaitable<Error> Feed(buf::MultiBuffer mb) { return writer_->WriteMultiBuffer(std::move(mb)); }
  // Relaxed order is enough because the timestamp stands alone; no other data is published through
  // it.
  void touch() { lastActivityTime.store(clock_(), std::memory_order_relaxed); }

  std::atomic<std::int64_t> lastActivityTime{0};
  signal::Done done;
  // Null until serve sets it, so Close checks it first.
  std::shared_ptr<signal::Done> cancel;
  bool inactive = false;  // guarded by the worker's lock

 private:
  std::shared_ptr<internet::udp::Hub> hub_;
  net::Destination remote_, local_;
  std::shared_ptr<stats::Counter> uplink_, downlink_;
  std::function<std::int64_t()> clock_;
  std::shared_ptr<pipe::Reader> reader_;
  std::shared_ptr<pipe::Writer> writer_;
};

class UdpWorker final : public Worker, public std::enable_shared_from_this<UdpWorker> {
 public:
  explicit UdpWorker(WorkerSettings s) : s_(std::move(s)), clock_(s_.clock ? s_.clock : nowSeconds) {}

  Error Start() override {
    // The hub's callback and the checker hold only a weak pointer. The worker owns both, so a
    // shared one would form a cycle and keep the worker alive for good.
    std::weak_ptr<UdpWorker> weak = shared_from_this();
    // Not a coroutine itself: the packet task gets the worker as a parameter of its own.
    net::Port port = s_.port;
    // With port 0 the TCP worker's port is taken, so that worker must have been started first: if
    // it is bound to 40123, UDP listens on 40123 too. If it is gone, port 0 stays as configured.
    if (auto stream = s_.samePortAs.lock(); port == 0 && stream) port = stream->Port();
    auto hub = internet::udp::Hub::ListenUDP(s_.ctx, s_.address, port,
                                              [weak](internet::udp::Packet p) -> asio::awaitable<void> {
                                                return handlePacket(weak.lock(), std::move(p.Payload),
                                                                    std::move(p.Source));
                                              });
    if (!hub.Ok()) return Error::New("failed to listen UDP on ", port).Base(hub.error()).AtWarning();
    std::lock_guard lock(mu_);
    hub_ = *hub;
    auto scheduler = s_.cleanupScheduler ? s_.cleanupScheduler : signal::NewAsioScheduler(hub_->Executor());
    checker_ = std::make_shared<task::Periodic>(std::move(scheduler), std::chrono::seconds(60),
                                                [weak] {
                                                  auto self = weak.lock();
                                                  return self ? self->clean() : Error::New("closed");
                                                });
    return {};
  }

  Error Close() override {
    std::vector<Error> errs;
    std::shared_ptr<internet::udp::Hub> hub;
    std::shared_ptr<task::Periodic> checker;
    std::map<std::string, std::shared_ptr<UdpConn>> sessions;
    {
      std::lock_guard lock(mu_);
      hub = std::move(hub_);
      checker = std::move(checker_);
      sessions.swap(activeConn_);
      // Tells serve that the map no longer holds this session, so it skips its own removal.
      for (auto& [key, conn] : sessions) conn->inactive = true;
    }
    if (hub) hub->Close();
    if (checker) checker->Close();
    // Replies go out through the listener's socket, so a session cannot outlive it: end them
    // now rather than leave them to an idle clean-up that no longer runs.
    for (auto& [key, conn] : sessions) conn->Close();
    if (s_.proxy) errs.push_back(s_.proxy->Close());
    Error all = Error::Multi(std::move(errs));
    if (all) return Error::New("failed to close all resources").Base(all);
    return {};
  }

  net::Network Network() const override { return net::Network::UDP; }
  // Takes mu_, which is not recursive, so it must not be called with the lock held. Before Start
  // and after Close it gives the configured port.
  net::Port Port() const override {
    std::lock_guard lock(mu_);
    return hub_ ? hub_->Addr().port : s_.port;
  }

 private:
  static asio::awaitable<void> handlePacket(std::shared_ptr<UdpWorker> self, buf::Buffer payload,
                                            net::Destination source) {
    if (!self) co_return;
    // Filled member by member: g++ 12 mishandles brace-initialised aggregates in coroutines.
    ConnID id;
    id.src = std::move(source);
    auto got = self->getConnection(id);
    std::shared_ptr<UdpConn> conn = got.first;
    if (!conn) co_return;
    buf::MultiBuffer mb(std::move(payload));
    // The first datagram is put in the pipe before serve is spawned, so it is already waiting when
    // the proxy begins to read.
    co_await conn->Feed(std::move(mb));
    // An existing session already has a serve task; a second one would run the proxy twice on the
    // same connection.
    if (got.second) co_return;
    std::shared_ptr<task::Periodic> checker;
    {
      std::lock_guard lock(self->mu_);
      checker = self->checker_;
    }
    // Started outside the lock: its first clean-up runs at once and takes the lock itself.
    if (checker && !checker->Running()) (void)checker->Start();
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(self, conn, id), asio::detached);
  }

  // The flag is true for a session that was already there and false for one just made, which the
  // caller must then serve. Lookup and insertion share one lock, so two packets from a new client
  // cannot create two sessions.
  std::pair<std::shared_ptr<UdpConn>, bool> getConnection(const ConnID& id) {
    std::lock_guard lock(mu_);
    // No hub means that Start has not stored it yet or Close has taken it; the caller then drops
    // the datagram.
    if (!hub_) return {nullptr, false};
    auto it = activeConn_.find(id.Key());
    if (it != activeConn_.end() && !it->second->done.IsDone()) {
      it->second->touch();
      return {it->second, true};
    }
    // Reads the port from the hub directly, since Port() would lock mu_ a second time.
    net::Destination local = net::UDPDestination(s_.address, hub_->Addr().port);
    auto conn = std::make_shared<UdpConn>(hub_, id.src, local, s_.uplinkCounter, s_.downlinkCounter, clock_);
    activeConn_[id.Key()] = conn;
    return {conn, false};
  }

  static asio::awaitable<void> serve(std::shared_ptr<UdpWorker> self, std::shared_ptr<UdpConn> conn, ConnID id) {
    const WorkerSettings& s = self->s_;
    auto cancel = std::make_shared<signal::Done>();
    conn->cancel = cancel;
    session::Context ctx = s.ctx.WithCancel(cancel).WithID(session::NewID());
    ctx = ctx.WithOutbounds(std::make_shared<std::vector<session::Outbound>>(1));
    auto in = std::make_shared<session::Inbound>();
    in->Source = id.src;
    net::Address local = s.address;
    if (local.IsIP() && (local == net::AnyIP() || local == net::AnyIPv6()))
      local = id.src.address.IsIPv6() ? net::AnyIPv6() : net::AnyIP();
    in->Local = net::UDPDestination(local, self->Port());
    in->Gateway = net::UDPDestination(s.address, self->Port());
    in->Tag = s.tag;
    in->Conn = conn;
    ctx = ctx.WithInbound(in).WithContent(NewContent(s.sniffingConfig));

    Error err = co_await s.proxy->Process(ctx, net::Network::UDP, conn, s.dispatcher);
    if (err) log::LogInfo(&ctx, "app/proxyman/inbound", err, "connection ends");
    // Closed before the lock is taken, so a packet arriving from here on gets a new session
    // instead of this finished one.
    conn->Close();
    std::lock_guard lock(self->mu_);
    if (!conn->inactive) {
      conn->inactive = true;
      auto it = self->activeConn_.find(id.Key());
      // The pointer is compared because getConnection may already have put a newer session under
      // the same key, and that one must stay.
      if (it != self->activeConn_.end() && it->second == conn) self->activeConn_.erase(it);
    }
  }

  Error clean() {
    std::vector<std::shared_ptr<UdpConn>> idle;
    {
      std::lock_guard lock(mu_);
      // The error ends the periodic task once there is nothing to watch; handlePacket starts it
      // again with the next new session.
      if (activeConn_.empty()) return Error::New("no more connections. stopping...");
      std::int64_t now = clock_();
      for (auto it = activeConn_.begin(); it != activeConn_.end();) {
        // Exactly 120 s still counts as active. With checks every 60 s, a session last used at
        // second 0 survives those at 60 and 120 and is closed at 180.
        if (now - it->second->lastActivityTime.load() > 120) {
          it->second->inactive = true;
          idle.push_back(it->second);
          it = activeConn_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // The sessions were collected under the lock but are closed after its release, so ending them
    // does not hold up packet handling.
    for (auto& c : idle) c->Close();
    return {};
  }

  WorkerSettings s_;
  std::function<std::int64_t()> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<internet::udp::Hub> hub_;
  std::shared_ptr<task::Periodic> checker_;
  std::map<std::string, std::shared_ptr<UdpConn>> activeConn_;
};

}  // namespace

std::shared_ptr<Worker> NewUdpWorker(WorkerSettings settings) {
  return std::make_shared<UdpWorker>(std::move(settings));
}

}  // namespace tessik::proxyman::inbound
