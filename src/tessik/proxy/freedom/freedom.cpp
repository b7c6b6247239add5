// Direct exit (see freedom.h).
#include "tessik/proxy/freedom/freedom.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "tessik/common/buf/copy.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/signal/activity_timer.h"
#include "tessik/proxy/vision/io.h"
#include "tessik/common/signal/done.h"
#include "tessik/common/task/run.h"
#include "tessik/core/instance.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/freedom/packet_io.h"
#include "tessik/transport/internet/lookup.h"

namespace tessik::proxy::freedom {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "proxy/freedom";

namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  if (d.count() == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The client's bytes to the destination. With the client's socket given (the listener handed it
// straight to the link), what the link's readers still hold goes first and the rest moves from
// socket to socket where it can.
asio::awaitable<Error> copyRequest(session::Context ctx, buf::Reader& from, buf::Writer& to, internet::Connection* client,
                                   internet::Connection* dest, std::shared_ptr<signal::ActivityTimer> timer) {
  if (client) {
    buf::Held held = co_await buf::TakeHeld(from);
    if (!held.mb.IsEmpty()) {
      timer->Update();
      if (Error werr = co_await to.WriteMultiBuffer(std::move(held.mb)); werr)
        co_return werr.IsEof() ? Error() : werr.MarkWrite();
    }
    if (held.err) co_return held.err.IsEof() ? Error() : held.err.MarkRead();
    if (held.direct) {
      if (auto spliced = co_await vision::SpliceRawConns(ctx, client, dest, timer)) co_return *spliced;
    }
  }
  std::vector<buf::DataHandler> handlers;
  handlers.push_back(buf::UpdateActivity(timer));
  co_return co_await buf::Copy(from, to, std::move(handlers));
}

asio::awaitable<Error> requestTask(session::Context ctx, std::shared_ptr<buf::Reader> from,
                                   std::shared_ptr<buf::Writer> to, std::shared_ptr<internet::Connection> client,
                                   std::shared_ptr<internet::Connection> dest,
                                   std::shared_ptr<signal::ActivityTimer> timer, std::chrono::nanoseconds downlinkOnly) {
  Error err = co_await copyRequest(ctx, *from, *to, client.get(), dest.get(), timer);
  timer->SetTimeout(downlinkOnly);
  if (err) co_return Error::New("failed to process request").Base(err);
  // The client has ended its side: so does the connection to the destination, which may still
  // answer (a TCP half-close; the response goes on until the destination ends it).
  internet::CloseWrite(*dest);
  co_return Error();
}

asio::awaitable<Error> responseTask(std::shared_ptr<buf::Reader> from, std::shared_ptr<buf::Writer> to,
                                    std::shared_ptr<signal::ActivityTimer> timer, std::chrono::nanoseconds uplinkOnly) {
  std::vector<buf::DataHandler> handlers;
  handlers.push_back(buf::UpdateActivity(timer));
  Error err = co_await buf::Copy(*from, *to, std::move(handlers));
  timer->SetTimeout(uplinkOnly);
  if (err) co_return Error::New("failed to process response").Base(err);
  co_return Error();
}

std::size_t pickIndex(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

asio::awaitable<Handler::Attempt> Handler::dialOnce(session::Context ctx,
                                                    std::shared_ptr<internet::Dialer> dialer, net::Destination dest,
                                                    net::Destination original, net::Address gateway) {
  Attempt out;
  internet::StrategyTraits traits = internet::TraitsOf(config_.domainStrategy);
  if (traits.resolves && dest.address.IsDomain()) {
    config::DomainStrategy strategy = config_.domainStrategy;
    if (dest.network == net::Network::UDP && !gateway.IsValid())
      strategy = internet::PreferFamilyOf(strategy, original.address);
    const std::string domain = dest.address.Domain();
    auto ips = co_await internet::LookupForIP(domain, strategy, gateway);
    if (!ips.Ok()) {
      log::LogInfo(&ctx, kCaller, ips.error(), "failed to get IP address for domain ", domain);
      if (traits.force) {
        out.err = Error::New("failed to get IP address for domain ", domain).Base(ips.error());
        co_return out;
      }
    } else {
      dest.address = (*ips)[pickIndex(ips->size())];
      log::LogInfo(&ctx, kCaller, {}, "dialing to ", dest);
    }
  }
  auto r = co_await dialer->Dial(ctx, dest);
  if (!r.Ok()) {
    out.err = r.error();
    co_return out;
  }
  out.conn = std::move(*r);
  out.dialled = dest;
  co_return out;
}

asio::awaitable<Error> Handler::Process(session::Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  if (!ctx.outbounds || ctx.outbounds->empty() || !ctx.outbounds->back().Target.IsValid()) {
    co_return Error::New("target not specified.");
  }
  session::Outbound& ob = ctx.outbounds->back();
  ob.Name = "freedom";
  ob.CanSpliceCopy = 1;
  dialer->SetOutboundGateway(ctx, ob);
  net::Destination original = ob.OriginalTarget.address.IsValid() ? ob.OriginalTarget : ob.Target;

  net::Address gateway = ob.Gateway;

  // The override as it applies: a wildcard address or a zero port leaves that part alone.
  net::Destination udpOverride;
  udpOverride.network = net::Network::UDP;
  if (config_.DestinationOverride) {
    const auto& o = *config_.DestinationOverride;
    if (o.Address.IsValid() && o.Address.address != net::AnyIP() && o.Address.address != net::AnyIPv6())
      udpOverride.address = o.Address.address;
    udpOverride.port = o.Port;
  }
  net::Destination dest = ApplyOverride(ob.Target, udpOverride);

  std::shared_ptr<internet::Connection> conn;
  net::Destination dialled;
  std::vector<Error> attempts;
  for (auto pause : kRetryPauses) {
    auto r = co_await dialOnce(ctx, dialer, dest, original, gateway);
    if (r.conn) {
      conn = std::move(r.conn);
      dialled = r.dialled;
      break;
    }
    if (attempts.empty() || attempts.back().String() != r.err.String()) attempts.push_back(r.err);
    co_await sleepFor(pause);
  }
  if (!conn) {
    attempts.push_back(Error::New("all retry attempts failed"));
    co_return Error::New("failed to open connection to ", dest).Base(Error::Multi(std::move(attempts)));
  }
  struct Closer {
    std::shared_ptr<internet::Connection> c;
    ~Closer() { c->Close(); }
  } closer{conn};
  log::LogInfo(&ctx, kCaller, {}, "connection opened to ", dest, ", local endpoint ", conn->LocalAddr().NetAddr(),
               ", remote endpoint ", conn->RemoteAddr().NetAddr());

  auto policy = policyManager_->ForLevel(config_.UserLevel);
  auto cancel = std::make_shared<signal::Done>();
  auto ex = co_await asio::this_coro::executor;
  auto timer = signal::CancelAfterInactivity(signal::NewAsioScheduler(ex), [cancel] { cancel->Close(); },
                                             policy.timeouts.ConnectionIdle);

  std::shared_ptr<buf::Writer> toDest;
  std::shared_ptr<buf::Reader> fromDest;
  if (dest.network == net::Network::UDP) {
    toDest = NewPacketWriter(conn, config_.domainStrategy, udpOverride, dialled);
    fromDest = NewPacketReader(conn, udpOverride, dialled);
  } else {
    toDest = buf::NewWriter(conn);
    fromDest = buf::NewReader(conn);
  }

  // Each direction ends on its own: the end of the client's stream half-closes the connection to
  // the destination, the end of the destination's closes the link's writer (for a client socket,
  // its sending side); the connection is over when both have ended or the activity timer fires.
  std::vector<task::Task> tasks;
  const vision::RawConn raw = vision::UnwrapRawConn(conn.get());
  const bool rawTcp = dest.network != net::Network::UDP && raw.socket && !raw.tls;
  // When the listener handed its client's connection straight to this link (SOCKS, HTTP CONNECT:
  // nothing else ever reads the request from it or writes the response to it) the bytes of a
  // plain TCP exit may move from socket to socket.
  std::shared_ptr<net::Conn> client;
  if (rawTcp && ctx.inbound && ctx.inbound->CanSpliceCopy == 1) client = ctx.inbound->Conn;
  tasks.push_back([ctx, r = link.reader, toDest, client, conn, timer, d = policy.timeouts.DownlinkOnly] {
    return requestTask(ctx, r, toDest, client, conn, timer, d);
  });
  if (rawTcp) {
    // A plain TCP exit: the raw copy, counting into the dial's counters as the wrapper would,
    // into the client's socket or else into the link's writer.
    tasks.push_back(task::OnSuccess(
        [ctx, conn, client, w = link.writer, timer, d = policy.timeouts.UplinkOnly]() -> asio::awaitable<Error> {
          Error err = co_await vision::CopyRawConnIfExist(ctx, conn.get(), client.get(), *w, timer);
          timer->SetTimeout(d);
          co_return err;
        },
        task::Close(link.writer)));
  } else {
    tasks.push_back(task::OnSuccess(
        [fromDest, w = link.writer, timer, d = policy.timeouts.UplinkOnly] { return responseTask(fromDest, w, timer, d); },
        task::Close(link.writer)));
  }
  Error err = co_await task::Run(cancel, std::move(tasks));
  timer->SetTimeout(signal::Duration(0));
  if (err) co_return Error::New("connection ends").Base(err);
  co_return Error();
}

Error Register(core::Registry& registry) {
  return registry.Register<config::FreedomConfig>(
      [](const core::CreateContext& cc, const config::FreedomConfig& cfg) -> Result<std::shared_ptr<proxy::Object>> {
        auto policy = cc.instance->GetFeature<features::policy::Manager>();
        if (!policy) return Error::New("policy feature is missing");
        return std::shared_ptr<proxy::Object>(std::make_shared<Handler>(cfg, std::move(policy)));
      });
}

}  // namespace tessik::proxy::freedom
