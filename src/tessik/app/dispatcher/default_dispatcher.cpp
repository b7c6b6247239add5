// DefaultDispatcher: link preparation, the sniffing decision and routed dispatch.
#include "tessik/app/dispatcher/default_dispatcher.h"

#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tessik/app/dispatcher/routing_context.h"
#include "tessik/app/dispatcher/sniffer.h"
#include "tessik/app/proxyman/link_ends.h"
#include "tessik/common/buf/timeout_wrapper_reader.h"
#include "tessik/common/log/logging.h"
#include "tessik/features/dns/client.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::dispatcher {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModule = "app/dispatcher";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void endLink(const buf::Link& link) {
  proxyman::CloseWriter(link.writer.get());
  proxyman::InterruptReader(link.reader.get());
}

}  // namespace

bool ShouldOverride(const SniffResult& result, const session::SniffingRequest& request) {
  if (result.Domain.empty()) return false;
  std::string domain = lower(result.Domain);
  for (const auto& entry : request.ExcludeForDomain) {
    if (startsWith(entry, "regexp:")) {
      RE2 re(entry.substr(7), RE2::Quiet);
      if (!re.ok()) {
        log::LogInfo(nullptr, kModule, Error::New(re.error()), "Unable to compile regex");
        continue;
      }
      if (RE2::PartialMatch(result.Domain, re)) return false;
    } else if (entry == domain) {
      return false;
    }
  }
  for (const auto& p : request.OverrideDestinationForProtocol)
    if (startsWith(result.Protocol, p) || startsWith(p, result.Protocol)) return true;
  return false;
}

Result<std::shared_ptr<DefaultDispatcher>> DefaultDispatcher::New(core::Instance& inst) {
  std::shared_ptr<DefaultDispatcher> d(new DefaultDispatcher());
  std::weak_ptr<DefaultDispatcher> weak = d;
  Error err = inst.RequireFeatures<features::outbound::Manager, features::routing::Router, features::policy::Manager,
                                   features::stats::Manager, features::dns::Client>(
      [weak](std::shared_ptr<features::outbound::Manager> ohm, std::shared_ptr<features::routing::Router> router,
             std::shared_ptr<features::policy::Manager> policy, std::shared_ptr<features::stats::Manager> stats,
             std::shared_ptr<features::dns::Client>) {
        if (auto self = weak.lock()) {
          self->ohm_ = std::move(ohm);
          self->router_ = std::move(router);
          self->policy_ = std::move(policy);
          self->stats_ = std::move(stats);
        }
      });
  if (err) return err;
  return d;
}

session::Context DefaultDispatcher::prepare(session::Context ctx, const net::Destination& dest) {
  if (!ctx.outbounds || ctx.outbounds->empty())
    ctx = ctx.WithOutbounds(std::make_shared<std::vector<session::Outbound>>(1));
  auto& ob = ctx.outbounds->back();
  ob.OriginalTarget = dest;
  ob.Target = dest;
  if (!ctx.content) ctx = ctx.WithContent(std::make_shared<session::Content>());
  return ctx;
}

asio::awaitable<Result<buf::Link>> DefaultDispatcher::Dispatch(session::Context ctx, net::Destination dest) {
  if (!dest.IsValid()) co_return Error::New("Dispatcher: Invalid destination.");
  auto opts = pipe::OptionsFromContext(&ctx);
  auto up = pipe::New(opts);
  auto down = pipe::New(opts);
  buf::Link inboundLink{down.reader, up.writer};
  buf::Link outboundLink{up.reader, down.writer};
  ctx = prepare(std::move(ctx), dest);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, sniffAndRoute(std::move(ctx), std::move(dest), std::move(outboundLink)), asio::detached);
  co_return inboundLink;
}

namespace {

asio::awaitable<Error> failedWith(Error err) { co_return err; }

}  // namespace

// A plain function: it only picks the coroutine, so no frame of its own waits under the link for as
// long as the connection lasts.
asio::awaitable<Error> DefaultDispatcher::DispatchLink(session::Context ctx, net::Destination dest, buf::Link link) {
  if (!dest.IsValid()) return failedWith(Error::New("Dispatcher: Invalid destination."));
  // Timed reads for the sniffing step: a time-out returns nothing and loses nothing.
  if (!dynamic_cast<buf::TimeoutReader*>(link.reader.get()))
    link.reader = std::make_shared<buf::TimeoutWrapperReader>(link.reader);
  ctx = prepare(std::move(ctx), dest);
  return sniffAndRoute(std::move(ctx), std::move(dest), std::move(link));
}

namespace {

// In a coroutine of its own, so the sniff's result and temporaries are gone before the link is
// relayed: the frames above the outbound's live as long as the connection.
asio::awaitable<void> sniffInto(session::Context& ctx, CachedReader& cached, net::Destination& dest) {
  const auto& request = ctx.content->SniffingRequest;
  Result<SniffResult> result = co_await SniffCached(ctx, cached, request.MetadataOnly, dest.network);
  if (!result.Ok()) co_return;
  ctx.content->Protocol = result->Protocol;
  if (ShouldOverride(*result, request)) {
    log::LogInfo(&ctx, kModule, Error(), "sniffed domain: ", result->Domain);
    dest.address = net::ParseAddress(result->Domain);
    auto& ob = ctx.outbounds->back();
    if (request.RouteOnly) {
      ob.RouteTarget = dest;
    } else {
      ob.Target = dest;
    }
  }
}

}  // namespace

asio::awaitable<Error> DefaultDispatcher::sniffAndRoute(session::Context ctx, net::Destination dest, buf::Link link) {
  // The task keeps the dispatcher, and through it the features, alive.
  auto self = shared_from_this();
  if (ctx.content->SniffingRequest.Enabled) {
    auto cached = std::make_shared<CachedReader>(link.reader);
    link.reader = cached;
    co_await sniffInto(ctx, *cached, dest);
  }
  auto handler = pickHandler(ctx, link, dest);
  if (handler) co_await handler->Dispatch(ctx, std::move(link));
  co_return Error();
}

std::shared_ptr<features::outbound::Handler> DefaultDispatcher::pickHandler(const session::Context& ctx,
                                                                          const buf::Link& link,
                                                                          const net::Destination& dest) {
  auto& ob = ctx.outbounds->back();
  std::shared_ptr<features::outbound::Handler> handler;
  const char* detourMark = " >> ";

  std::string forced = ctx.content ? ctx.content->Attribute(session::kForcedOutboundTag) : std::string();
  if (!forced.empty()) {
    ctx.content->Attributes->erase(session::kForcedOutboundTag);
    handler = ohm_->GetHandler(forced);
    if (!handler) {
      log::LogAt(Severity::Error, &ctx, kModule, Error::New("non existing tag for platform initialized detour: ", forced));
      endLink(link);
      return nullptr;
    }
    log::LogInfo(&ctx, kModule, Error(), "taking platform initialized detour [", forced, "] for [", dest.String(), "]");
    detourMark = " ==> ";
  } else if (router_) {
    RoutingContext rctx(ctx);
    auto route = router_->PickRoute(rctx);
    if (!route.Ok()) {
      log::LogInfo(&ctx, kModule, Error(), "default route for ", dest.String());
    } else {
      const std::string& tag = route->GetOutboundTag();
      handler = ohm_->GetHandler(tag);
      if (!handler) {
        log::LogWarning(&ctx, kModule, Error(), "non existing outTag: ", tag);
        endLink(link);
        return nullptr;
      }
      if (!route->GetRuleTag().empty()) {
        log::LogInfo(&ctx, kModule, Error(), "Hit route rule: [", route->GetRuleTag(), "] so taking detour [", tag,
                     "] for [", dest.String(), "]");
      } else {
        log::LogInfo(&ctx, kModule, Error(), "taking detour [", tag, "] for [", dest.String(), "]");
      }
      detourMark = " -> ";
    }
  }
  if (!handler) handler = ohm_->GetDefaultHandler();
  if (!handler) {
    log::LogInfo(&ctx, kModule, Error(), "default outbound handler not exist");
    endLink(link);
    return nullptr;
  }
  ob.Tag = handler->Tag();
  if (ctx.access) {
    std::string inTag = ctx.inbound ? ctx.inbound->Tag : std::string();
    ctx.access->Detour = inTag.empty() ? handler->Tag() : inTag + detourMark + handler->Tag();
    log::Record(ctx.access);
  }
  return handler;
}

}  // namespace tessik::dispatcher
