// UDP session dispatcher of a SOCKS association (see udp_dispatcher.h).
#include "tessik/proxy/socks/udp_dispatcher.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tessik/common/log/logging.h"
#include "tessik/common/signal/activity_timer.h"
#include "tessik/common/signal/done.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::proxy::socks {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "proxy/socks";

struct UDPDispatcher::LinkState {
  buf::Link link;
  net::Destination dest;
  std::shared_ptr<signal::Done> cancel;
  std::shared_ptr<signal::ActivityTimer> timer;
  std::atomic<bool> ended{false};

  // Idempotent; a link once ended is never used again.
  void End() {
    if (ended.exchange(true)) return;
    cancel->Close();
    if (auto* r = dynamic_cast<pipe::Reader*>(link.reader.get())) r->Interrupt();
    if (auto* w = dynamic_cast<pipe::Writer*>(link.writer.get())) w->Interrupt();
  }
};

UDPDispatcher::UDPDispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseAction response,
                             std::chrono::nanoseconds idle)
    : dispatcher_(std::move(dispatcher)), response_(std::move(response)), idle_(idle) {}

UDPDispatcher::~UDPDispatcher() { Close(); }

void UDPDispatcher::Close() {
  std::shared_ptr<LinkState> link;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    link = std::move(current_);
  }
  if (link) link->End();
}

asio::awaitable<std::shared_ptr<UDPDispatcher::LinkState>> UDPDispatcher::getLink(session::Context ctx,
                                                                                   net::Destination dest) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      log::LogInfo(&ctx, kCaller, Error::New("dispatcher is closed"), "failed to get inbound");
      co_return nullptr;
    }
    if (current_ && !current_->ended) co_return current_;
  }
  log::LogInfo(&ctx, kCaller, {}, "establishing new connection for ", dest);
  auto cancel = std::make_shared<signal::Done>();
  // Each link gets an outbound record of its own, made from the run's: the outbound keeps the
  // connection it dialled there, and the run outlives its links by minutes. A shared record would
  // hold an ended link's connection and buffers that long, and two links in a row would write it
  // at once.
  auto outbounds = ctx.outbounds ? std::make_shared<std::vector<session::Outbound>>(*ctx.outbounds)
                                 : std::make_shared<std::vector<session::Outbound>>(1);
  auto linkCtx = ctx.WithCancel(cancel).WithOutbounds(std::move(outbounds));
  auto link = co_await dispatcher_->Dispatch(linkCtx, dest);
  if (!link) {
    cancel->Close();
    log::LogInfo(&ctx, kCaller, Error::New("failed to dispatch request to ", dest).Base(link.error()),
                 "failed to get inbound");
    co_return nullptr;
  }
  auto state = std::make_shared<LinkState>();
  state->link = std::move(*link);
  state->dest = dest;
  state->cancel = cancel;
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<LinkState> weak = state;
  state->timer = signal::CancelAfterInactivity(
      signal::NewAsioScheduler(ex),
      [weak] {
        if (auto s = weak.lock()) s->End();
      },
      idle_);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      state->End();
      state->timer->SetTimeout(signal::Duration(0));
      co_return nullptr;
    }
    current_ = state;
  }
  asio::co_spawn(ex, readLoop(shared_from_this(), state), asio::detached);
  co_return state;
}

asio::awaitable<void> UDPDispatcher::Dispatch(session::Context ctx, net::Destination dest, buf::Buffer payload) {
  log::LogDebug(&ctx, kCaller, {}, "dispatch request to: ", dest);
  auto link = co_await getLink(ctx, dest);
  if (!link) co_return;
  Error err = co_await link->link.writer->WriteMultiBuffer(buf::MultiBuffer(std::move(payload)));
  if (err) {
    log::LogInfo(&ctx, kCaller, err, "failed to write first UDP payload");
    link->End();
  }
}

asio::awaitable<void> UDPDispatcher::readLoop(std::shared_ptr<UDPDispatcher> self, std::shared_ptr<LinkState> link) {
  net::Destination origin = link->dest;
  while (!link->ended) {
    auto r = co_await link->link.reader->ReadMultiBuffer();
    if (!r.mb.IsEmpty()) link->timer->Update();
    for (auto& b : r.mb) {
      if (b.UDP) origin = *b.UDP;
      co_await self->response_(std::move(b), origin);
    }
    if (r.err) {
      if (!r.err.IsEof() && !link->ended) log::LogInfo(nullptr, kCaller, r.err, "failed to handle UDP input");
      break;
    }
  }
  link->End();
  link->timer->SetTimeout(signal::Duration(0));
  // An ended link is never used again: its pipes and timer go now, not when the run ends.
  std::lock_guard lock(self->mu_);
  if (self->current_ == link) self->current_.reset();
}

}  // namespace tessik::proxy::socks
