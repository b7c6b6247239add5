// VLESS client outbound (see outbound.h).
#include "tessik/proxy/vless/outbound.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/common/buf/buffered_reader.h"
#include "tessik/common/buf/buffered_writer.h"
#include "tessik/common/buf/copy.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/signal/activity_timer.h"
#include "tessik/common/signal/done.h"
#include "tessik/common/task/run.h"
#include "tessik/common/xudp/xudp.h"
#include "tessik/proxy/vision/io.h"
#include "tessik/core/instance.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/mux_marker.h"

namespace tessik::proxy::vless {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "proxy/vless/outbound";

namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  if (d.count() == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What the two tasks of one connection share; read-only once they start.
struct Tunnel {
  session::Context ctx;
  std::shared_ptr<internet::Connection> conn;
  protocol::RequestHeader header;
  Addons addons;
  std::shared_ptr<signal::ActivityTimer> timer;
  std::chrono::nanoseconds downlinkOnly{};
  std::chrono::nanoseconds uplinkOnly{};
  net::Destination udpTarget;  // the UDP flow's target, for the first XUDP frame
  xudp::GlobalID globalID{};
  bool xudp = false;
  std::shared_ptr<vision::TrafficState> vision;  // set for the Vision flow
  vision::Testseed testseed;  // a UDP flow converted to XUDP here (not a multiplexed stream passed through)
};

// Sets the timer on every way out of a task.
struct TimeoutOnExit {
  std::shared_ptr<signal::ActivityTimer> timer;
  std::chrono::nanoseconds d;
  ~TimeoutOnExit() { timer->SetTimeout(d); }
};

// The header and the first payload (waited for up to half a second), in a coroutine of its own:
// what they take is gone before the copy that lasts as long as the connection. Makes the body
// writer; uplinkEnded tells that the client had already ended its side.
asio::awaitable<Error> sendFirst(const Tunnel& t, buf::Reader& from, std::shared_ptr<buf::BufferedWriter> buffered,
                                 std::shared_ptr<buf::Writer>& body, bool& uplinkEnded) {
  if (Error e = co_await EncodeRequestHeader(*buffered, t.header, t.addons))
    co_return Error::New("failed to encode request header").Base(e).AtWarning();

  body = buffered;
  if (t.header.Command == protocol::RequestCommand::UDP) {
    body = std::make_shared<MultiLengthPacketWriter>(buffered);
  } else if (t.vision) {
    body = std::make_shared<vision::VisionWriter>(buffered, t.vision, true, t.conn, t.testseed, t.ctx);
  }
  if (t.xudp) body = std::make_shared<xudp::PacketWriter>(body, t.udpTarget, t.globalID);

  if (auto* timed = dynamic_cast<buf::TimeoutReader*>(&from)) {
    buf::ReadResult first = co_await timed->ReadMultiBufferTimeout(std::chrono::nanoseconds(Handler::kFirstPayloadWait));
    if (!first.mb.IsEmpty()) {
      if (Error e = co_await body->WriteMultiBuffer(std::move(first.mb)))
        co_return Error::New("failed to write A request payload").Base(e).AtWarning();
    }
    if (first.mb.IsEmpty() && t.vision && (!first.err || first.err.Is(errors::Code::kReadTimeout))) {
      // The header never leaves without padding: an empty frame stands in for the first payload.
      log::LogInfo(&t.ctx, kCaller, {}, "Insert padding with empty content to camouflage VLESS header ", 0);
      buf::MultiBuffer camouflage;
      camouflage.PushBack(buf::Buffer());
      if (Error e = co_await body->WriteMultiBuffer(std::move(camouflage)))
        co_return Error::New("failed to write A request payload").Base(e).AtWarning();
    }
    if (first.err && !first.err.Is(errors::Code::kReadTimeout)) {
      // A client that ends its side at once still gets its request sent and its answer read.
      if (!first.err.IsEof()) co_return first.err;
      uplinkEnded = true;
    }
  } else {
    log::LogDebug(&t.ctx, kCaller, {}, "Reader is not timeout reader, will send out vless header separately from first payload");
  }
  if (Error e = co_await buffered->SetBuffered(false))
    co_return Error::New("failed to write A request payload").Base(e).AtWarning();
  co_return Error();
}

// The request's copy after the first payload. A plain function: it only picks the coroutine, so
// the request task's frame, alive as long as the connection, holds one awaitable.
asio::awaitable<Error> copyBody(const Tunnel& t, buf::Reader& from, const std::shared_ptr<buf::Writer>& body) {
  // Without XUDP the Vision writer is the body itself.
  if (auto* visionBody = dynamic_cast<vision::VisionWriter*>(body.get()))
    return vision::ZeltWrite(from, *visionBody, t.timer, t.ctx);
  std::vector<buf::DataHandler> handlers;
  handlers.push_back(buf::UpdateActivity(t.timer));
  return buf::Copy(from, *body, std::move(handlers));
}

asio::awaitable<Error> requestTask(std::shared_ptr<const Tunnel> t, std::shared_ptr<buf::Reader> from) {
  TimeoutOnExit onExit{t->timer, t->downlinkOnly};
  std::shared_ptr<buf::Writer> body;
  bool uplinkEnded = false;
  if (Error e = co_await sendFirst(*t, *from, std::make_shared<buf::BufferedWriter>(buf::NewWriter(t->conn)), body,
                                   uplinkEnded))
    co_return e;
  if (uplinkEnded) co_return Error();

  if (Error e = co_await copyBody(*t, *from, body))
    co_return Error::New("failed to transfer request payload").Base(e).AtInfo();
  co_return Error();
}

asio::awaitable<Error> responseTask(std::shared_ptr<const Tunnel> t, std::shared_ptr<buf::Writer> to) {
  TimeoutOnExit onExit{t->timer, t->uplinkOnly};
  auto addons = co_await DecodeResponseHeader(*t->conn, t->header);
  if (!addons.Ok()) co_return Error::New("failed to decode response header").Base(addons.error()).AtInfo();

  // Without the Vision flow nothing takes the socket from the TLS layer: reads may go ahead.
  if (!t->vision)
    if (auto* tls = vision::UnwrapRawConn(t->conn.get()).tls) tls->AllowReadAhead();
  std::shared_ptr<buf::Reader> body;
  if (t->header.Command == protocol::RequestCommand::UDP) {
    body = std::make_shared<LengthPacketReader>(t->conn);
  } else if (t->vision) {
    body = std::make_shared<vision::VisionReader>(buf::NewReader(t->conn), t->vision, false, t->conn, t->ctx);
    if (t->xudp) body = std::make_shared<xudp::PacketReader>(std::make_shared<buf::BufferedReader>(body));
  } else if (t->xudp) {
    body = std::make_shared<xudp::PacketReader>(t->conn);
  } else {
    body = buf::NewReader(t->conn);
  }
  if (t->vision && !t->xudp) {
    if (Error e = co_await vision::ZeltRead(*body, *to, t->timer, t->conn, *t->vision, false, t->ctx))
      co_return Error::New("failed to transfer response payload").Base(e).AtInfo();
    co_return Error();
  }
  std::vector<buf::DataHandler> handlers;
  handlers.push_back(buf::UpdateActivity(t->timer));
  if (Error e = co_await buf::Copy(*body, *to, std::move(handlers)))
    co_return Error::New("failed to transfer response payload").Base(e).AtInfo();
  co_return Error();
}

}  // namespace

Result<std::shared_ptr<Handler>> Handler::New(const config::VlessOutboundConfig& cfg,
                                              std::shared_ptr<features::policy::Manager> policy, bool cone) {
  const auto& vnext = cfg.Vnext;
  if (!vnext.Address.IsValid()) return Error::New("no vnext found");
  if (!vnext.user) return Error::New("failed to get server spec");
  auto user = NewMemoryUser(*vnext.user);
  if (!user.Ok()) return Error::New("failed to get server spec").Base(user.error());
  std::shared_ptr<Handler> h(new Handler());
  h->server_.Destination = net::TCPDestination(vnext.Address.address, vnext.Port);
  h->server_.User = std::move(*user);
  h->policyManager_ = std::move(policy);
  h->cone_ = cone;
  return h;
}

namespace {

// The dial and the tunnel's state, in a coroutine of its own: the dial's attempts, the policy and
// the account's pieces are done with before the two tasks that last as long as the connection.
// A failure after the dial closes the connection.
asio::awaitable<Result<std::shared_ptr<Tunnel>>> openTunnel(const session::Context& ctx, const ServerEndpoint& server,
                                                            features::policy::Manager& policyManager, bool cone,
                                                            internet::Dialer& dialer,
                                                            std::shared_ptr<signal::Done> cancel) {
  session::Outbound& ob = ctx.outbounds->back();
  ob.Name = "vless";
  const net::Destination target = ob.Target;

  std::shared_ptr<internet::Connection> conn;
  std::vector<Error> attempts;
  for (auto pause : Handler::kRetryPauses) {
    auto r = co_await dialer.Dial(ctx, server.Destination);
    if (r.Ok()) {
      conn = std::move(*r);
      break;
    }
    attempts.push_back(r.error());
    co_await sleepFor(pause);
  }
  if (!conn) {
    co_return Error::New("failed to find an available destination").Base(Error::Multi(std::move(attempts))).AtWarning();
  }
  struct CloseUnlessKept {
    std::shared_ptr<internet::Connection> c;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) c->Close();
    }
  } closer{conn};
  ob.Conn = conn;

  log::LogInfo(&ctx, kCaller, {}, "tunneling request to ", target, " via ", server.Destination.NetAddr());

  const auto* account = static_cast<const MemoryAccount*>(server.User->account.get());
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->ctx = ctx;
  tunnel->conn = conn;
  protocol::RequestHeader& header = tunnel->header;
  header.Version = kVersion;
  header.User = server.User;
  header.Command = target.network == net::Network::UDP ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  if (target.address.IsDomain() && target.address.Domain() == kMuxMarkerDomain)
    header.Command = protocol::RequestCommand::Mux;
  header.Address = target.address;
  header.Port = target.port;
  tunnel->addons.Flow = account->Flow;

  bool vision = false;
  bool allowUdp443 = false;
  if (account->Flow == kVisionUdp443Flow) {
    allowUdp443 = true;
    tunnel->addons.Flow = std::string(kVisionFlow);
  }
  if (tunnel->addons.Flow == kVisionFlow) {
    vision = true;
    ob.CanSpliceCopy = 2;
    if (header.Command == protocol::RequestCommand::UDP && header.Port == 443 && !allowUdp443)
      co_return Error::New("ZELT rejected UDP/443 traffic").AtInfo();
    if (!vision::UnwrapRawConn(conn.get()).tls)
      co_return Error::New("ZELT only supports TLS and REALITY directly for now.").AtWarning();
    vision::Uuid uuid{};
    std::copy_n(account->id.begin(), uuid.size(), uuid.begin());
    tunnel->vision = std::make_shared<vision::TrafficState>(uuid);
    tunnel->testseed = vision::Testseed::From(account->Testseed);
  } else {
    ob.CanSpliceCopy = 3;
  }

  auto policy = policyManager.ForLevel(server.User->level);
  auto ex = co_await asio::this_coro::executor;
  tunnel->timer = signal::CancelAfterInactivity(signal::NewAsioScheduler(ex), [cancel] { cancel->Close(); },
                                                policy.timeouts.ConnectionIdle);
  tunnel->downlinkOnly = policy.timeouts.DownlinkOnly;
  tunnel->uplinkOnly = policy.timeouts.UplinkOnly;

  if (header.Command == protocol::RequestCommand::UDP &&
      (vision || (cone && header.Port != 53 && header.Port != 443))) {
    header.Command = protocol::RequestCommand::Mux;
    header.Address = net::Address::Domain(kMuxMarkerDomain);
    header.Port = kXudpPort;
    tunnel->xudp = true;
    tunnel->udpTarget = target;
    tunnel->globalID = xudp::GetGlobalID(ctx, cone);
  }
  closer.keep = true;
  co_return tunnel;
}

}  // namespace

asio::awaitable<Error> Handler::Process(session::Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  if (!ctx.outbounds || ctx.outbounds->empty() || !ctx.outbounds->back().Target.IsValid())
    co_return Error::New("target not specified");
  auto cancel = std::make_shared<signal::Done>();
  Result<std::shared_ptr<Tunnel>> opened = co_await openTunnel(ctx, server_, *policyManager_, cone_, *dialer, cancel);
  if (!opened.Ok()) co_return opened.error();
  std::shared_ptr<const Tunnel> shared = std::move(*opened);
  struct Closer {
    std::shared_ptr<internet::Connection> c;
    ~Closer() { c->Close(); }
  } closer{shared->conn};

  std::vector<task::Task> tasks;
  tasks.push_back([shared, r = link.reader] { return requestTask(shared, r); });
  tasks.push_back(task::OnSuccess([shared, w = link.writer] { return responseTask(shared, w); },
                                  task::Close(link.writer)));
  Error err = co_await task::Run(cancel, std::move(tasks));
  shared->timer->SetTimeout(signal::Duration(0));
  if (err) co_return Error::New("connection ends").Base(err).AtInfo();
  co_return Error();
}

Error Register(core::Registry& registry) {
  return registry.Register<config::VlessOutboundConfig>(
      [](const core::CreateContext& cc, const config::VlessOutboundConfig& cfg) -> Result<std::shared_ptr<proxy::Object>> {
        auto policy = cc.instance->GetFeature<features::policy::Manager>();
        if (!policy) return Error::New("policy feature is missing");
        auto h = Handler::New(cfg, std::move(policy), cc.instance->Cone());
        if (!h.Ok()) return h.error();
        return std::shared_ptr<proxy::Object>(std::move(*h));
      });
}

}  // namespace tessik::proxy::vless
