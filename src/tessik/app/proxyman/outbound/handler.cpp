// Outbound handler: creation with its counters, Dispatch and Dial.
#include "tessik/app/proxyman/outbound/handler.h"

#include "tessik/app/proxyman/link_ends.h"
#include "tessik/common/log/logging.h"
#include "tessik/features/policy/policy.h"
#include "tessik/features/stats/stats.h"
#include "tessik/transport/internet/dial.h"

namespace tessik::proxyman::outbound {

namespace asio = boost::asio;

namespace {

// Builds an outbound handler from its configuration and runs traffic through the protocol it
// wraps. New refuses unsupported settings before it creates the protocol object; Dispatch then
// runs that protocol on a link and passes the handler itself as the dialer, so the protocol comes
// back through Dial to open its connections. Dial applies the stream settings and counters
// prepared by New, and Dispatch ends both sides of the link according to the protocol's result.
std::shared_ptr<stats::Counter> counterFor(core::Instance& inst, const std::string& name) {
  auto sm = inst.GetFeature<features::stats::Manager>();
  if (!sm) return nullptr;
  auto c = stats::GetOrRegisterCounter(sm->Get(), name);
  return c.Ok() ? *c : nullptr;
}

// End-of-stream, a closed pipe and a cancelled context are the normal ways a connection ends.
bool isNormalEnd(const Error& err) {
  // The cause is tested rather than the outer error, so an end-of-stream wrapped in further
  // messages still counts as normal.
  Error cause = err.Cause();
  return cause.code() == errors::Code::kEof || cause.code() == errors::Code::kClosedPipe ||
         cause.code() == errors::Code::kCanceled;
}

}  // namespace

Result<std::shared_ptr<Handler>> Handler::New(core::Instance& inst, const config::OutboundHandlerConfig& config) {
  std::shared_ptr<Handler> h(new Handler());
  h->tag_ = config.Tag;
  h->senderSettings_ = config.SenderSettings;
  h->proxyConfig_ = config.proxySettings;

  // Counter names contain the tag, so an untagged handler gets none. For the tag "direct" the
  // uplink name is outbound>>>direct>>>traffic>>>uplink.
  if (!h->tag_.empty()) {
    auto pm = inst.GetFeature<features::policy::Manager>();
    auto sys = pm ? pm->ForSystem() : tessik::policy::System{};
    if (sys.stats.OutboundUplink) h->uplinkCounter_ = counterFor(inst, "outbound>>>" + h->tag_ + ">>>traffic>>>uplink");
    if (sys.stats.OutboundDownlink)
      h->downlinkCounter_ = counterFor(inst, "outbound>>>" + h->tag_ + ">>>traffic>>>downlink");
  }

  const auto& sender = h->senderSettings_;
  if (sender.StreamSettings) {
    auto ms = internet::ToMemoryStreamConfig(&*sender.StreamSettings);
    if (!ms.Ok()) return Error::New("failed to parse stream settings").Base(ms.error()).AtWarning();
    h->streamSettings_ = *ms;
  }
  // Chaining, send-through, target strategies and multiplexing are outside this core: refused
  // here rather than silently ignored.
  if (sender.ProxySettings && !sender.ProxySettings->Tag.empty())
    return Error::New("proxy chaining through ", sender.ProxySettings->Tag, " is not supported");
  if (sender.MultiplexSettings && sender.MultiplexSettings->Enabled)
    return Error::New("multiplexing is not supported");
  if (sender.TargetStrategy != config::DomainStrategy::AsIs) return Error::New("target strategy is not supported");

  core::CreateContext cctx{&inst, {}, h.get()};
  auto obj = inst.CreateObject(cctx, h->proxyConfig_);
  if (!obj.Ok()) return obj.error();
  // The factory returns a general object, so the cast is what proves that the configured protocol
  // can serve as an outbound.
  h->proxy_ = std::dynamic_pointer_cast<proxy::Outbound>(*obj);
  if (!h->proxy_) return Error::New("not an outbound handler");
  return h;
}

asio::awaitable<void> Handler::Dispatch(session::Context ctx, buf::Link link) {
  // Keeps the handler alive while the protocol runs, even if the manager drops it meanwhile. This
  // needs a handler owned by a shared_ptr, which New provides.
  auto self = shared_from_this();
  Error err = co_await proxy_->Process(ctx, link, std::static_pointer_cast<internet::Dialer>(self));
  // A real failure or a closed pipe interrupts the writer; success, end-of-stream and cancellation
  // close it. The reader is interrupted in every case, since nobody reads from it after this.
  if (err && !isNormalEnd(err)) {
    err = Error::New("failed to process outbound traffic").Base(err);
    log::LogAt(Severity::Info, &ctx, "app/proxyman/outbound", err);
    InterruptWriter(link.writer.get());
  } else if (err && err.Cause().code() == errors::Code::kClosedPipe) {
    InterruptWriter(link.writer.get());
  } else {
    CloseWriter(link.writer.get());
  }
  InterruptReader(link.reader.get());
}

asio::awaitable<Result<std::shared_ptr<internet::Connection>>> Handler::Dial(session::Context ctx,
                                                                             net::Destination dest) {
  // These two names are markers, not hosts, so they are refused before a dial would try to resolve
  // them.
  if (dest.address.IsDomain() &&
      (dest.address.Domain() == "sp.v2.udp-over-tcp.arpa" || dest.address.Domain() == "sp.udp-over-tcp.arpa"))
    co_return Error::New("UDP over TCP is not supported");
  auto conn = co_await internet::Dial(ctx, dest, streamSettings_);
  if (!conn.Ok()) co_return conn;
  std::shared_ptr<internet::Connection> c = std::move(*conn);
  // Downlink is passed before uplink. Both have the same type, so swapping them would compile and
  // exchange the statistics.
  if (uplinkCounter_ || downlinkCounter_)
    c = std::make_shared<internet::CounterConnection>(std::move(c), downlinkCounter_, uplinkCounter_);
  // Recorded after the wrapping, so users of the outbound entry see the counted connection too.
  if (ctx.outbounds && !ctx.outbounds->empty()) ctx.outbounds->back().Conn = c;
  co_return c;
}

void Handler::SetOutboundGateway(const session::Context&, session::Outbound& ob) {
  // A gateway that is already valid wins; the configured address only fills a gap.
  if (!ob.Gateway.IsValid() && senderSettings_.Via && senderSettings_.Via->IsValid())
    ob.Gateway = senderSettings_.Via->address;
}

Error Handler::Close() { return proxy_ ? proxy_->Close() : Error(); }

}  // namespace tessik::proxyman::outbound
