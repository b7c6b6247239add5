// The TCP worker: listens, and runs the inbound protocol on every accepted connection in a task
// of its own, pinned to the connection's io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "tessik/app/proxyman/inbound/worker.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/signal/done.h"
#include "tessik/transport/internet/dial.h"

namespace tessik::proxyman::inbound {

namespace asio = boost::asio;

std::shared_ptr<session::Content> NewContent(const std::optional<config::SniffingConfig>& sniffing) {
  auto c = std::make_shared<session::Content>();
  if (sniffing) {
    auto& r = c->SniffingRequest;
    r.Enabled = sniffing->Enabled;
    r.OverrideDestinationForProtocol = sniffing->DestinationOverride;
    r.ExcludeForDomain = sniffing->DomainsExcluded;
    r.MetadataOnly = sniffing->MetadataOnly;
    r.RouteOnly = sniffing->RouteOnly;
  }
  return c;
}

namespace {

class TcpWorker final : public Worker, public std::enable_shared_from_this<TcpWorker> {
 public:
  explicit TcpWorker(WorkerSettings s) : s_(std::move(s)) {}

  Error Start() override {
    std::weak_ptr<TcpWorker> weak = shared_from_this();
    auto l = internet::ListenTCP(s_.ctx, s_.address, s_.port, s_.stream,
                                 [weak](std::shared_ptr<internet::Connection> conn, asio::any_io_executor ex) {
                                   auto self = weak.lock();
                                   if (!self) {
                                     conn->Close();
                                     return;
                                   }
                                   asio::co_spawn(ex, handle(std::move(self), std::move(conn)),
                                                  [](std::exception_ptr e) {
                                                     if (e) log::LogAt(Severity::Error, nullptr, "app/proxyman/inbound",
                                                                       Error::New("connection task failed"));
                                                   });
                                 });
    if (!l.Ok()) return Error::New("failed to listen TCP on ", s_.port).Base(l.error()).AtWarning();
    hub_ = *l;
    return {};
  }

  Error Close() override {
    std::vector<Error> errs;
    if (hub_) errs.push_back(hub_->Close());
    if (s_.proxy) errs.push_back(s_.proxy->Close());
    Error all = Error::Multi(std::move(errs));
    if (all) return Error::New("failed to close all resources").Base(all);
    return {};
  }

  net::Port Port() const override { return hub_ ? hub_->Addr().port : s_.port; }
  net::Network Network() const override { return net::Network::TCP; }

 private:
  // The connection's context (and its counting wrapper), made outside the coroutine: its
  // temporaries would otherwise take room in a frame that lives as long as the connection.
  session::Context contextFor(std::shared_ptr<internet::Connection>& conn, std::shared_ptr<signal::Done> cancel) {
    const WorkerSettings& s = s_;
    session::Context ctx = s.ctx.WithCancel(std::move(cancel)).WithID(session::NewID());
    ctx = ctx.WithOutbounds(std::make_shared<std::vector<session::Outbound>>(1));
    if (s.uplinkCounter || s.downlinkCounter)
      conn = std::make_shared<internet::CounterConnection>(conn, s.uplinkCounter, s.downlinkCounter);
    auto in = std::make_shared<session::Inbound>();
    in->Source = conn->RemoteAddr();
    in->Local = conn->LocalAddr();
    in->Gateway = net::TCPDestination(s.address, Port());
    in->Tag = s.tag;
    in->Conn = conn;
    return ctx.WithInbound(in).WithContent(NewContent(s.sniffingConfig));
  }

  static asio::awaitable<void> handle(std::shared_ptr<TcpWorker> self, std::shared_ptr<internet::Connection> conn) {
    const WorkerSettings& s = self->s_;
    auto cancel = std::make_shared<signal::Done>();
    session::Context ctx = self->contextFor(conn, cancel);
    // A cancelled connection closes its socket on its own thread, so pending reads end.
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    cancel->OnClose([conn, ex] { asio::post(ex, [conn] { conn->Close(); }); });

    Error err = co_await s.proxy->Process(ctx, net::Network::TCP, conn, s.dispatcher);
    if (err) log::LogInfo(&ctx, "app/proxyman/inbound", err, "connection ends");
    cancel->Close();
    conn->Close();
  }

  WorkerSettings s_;
  std::shared_ptr<internet::Listener> hub_;
};

}  // namespace

std::shared_ptr<Worker> NewTcpWorker(WorkerSettings settings) {
  return std::make_shared<TcpWorker>(std::move(settings));
}

}  // namespace tessik::proxyman::inbound
