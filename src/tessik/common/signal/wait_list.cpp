// WaitList. Exactly one of wake, cancel and timeout completes a waiter: each claims the entry
// with an atomic exchange first, and only the winner touches the handler. A claim by cancel or
// timeout happens while the coroutine is still parked, so the mutex and list it then locks are
// alive (the parked coroutine keeps their owner alive).
#include "tessik/common/signal/wait_list.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessik::signal {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A move-only erased completion handler (Asio 1.81's any_completion_handler recurses when moved).
struct HandlerBase {
  virtual ~HandlerBase() = default;
  virtual void invoke(error_code ec) = 0;
};

template <class H>
struct HandlerImpl final : HandlerBase {
  explicit HandlerImpl(H&& h) : h(std::move(h)) {}
  void invoke(error_code ec) override { std::move(h)(ec); }
  H h;
};

template <class H>
std::unique_ptr<HandlerBase> erase(H&& h) {
  return std::make_unique<HandlerImpl<std::decay_t<H>>>(std::move(h));
}

}  // namespace

struct WaitList::Entry : std::enable_shared_from_this<Entry> {
  std::atomic<bool> claimed{false};
  std::unique_ptr<HandlerBase> handler;
  asio::cancellation_slot slot;
  asio::any_io_executor executor;
  std::unique_ptr<asio::steady_timer> timer;
  std::mutex* mu = nullptr;
  WaitList* list = nullptr;

  // Runs the handler on its own executor; clears the cancellation hook there, where the
  // coroutine's slot is owned.
  void complete(error_code ec) {
    asio::post(executor, [self = shared_from_this(), ec]() mutable {
      if (self->slot.is_connected()) self->slot.clear();
      if (self->timer) self->timer->cancel();
      auto h = std::move(self->handler);
      h->invoke(ec);
    });
  }

  // Cancel and timeout paths: remove from the list ourselves.
  void abandon(error_code ec) {
    if (claimed.exchange(true)) return;
    {
      std::lock_guard lock(*mu);
      auto& v = list->entries_;
      auto it = std::find(v.begin(), v.end(), shared_from_this());
      if (it != v.end()) v.erase(it);
    }
    complete(ec);
  }
};

WaitList::~WaitList() = default;

void WaitList::Wakeups::Wake() {
  for (auto& e : entries_) {
    if (!e->claimed.exchange(true)) e->complete({});
  }
  entries_.clear();
}

WaitList::Wakeups WaitList::TakeAll() {
  Wakeups w;
  w.entries_.swap(entries_);
  return w;
}

asio::awaitable<error_code> WaitList::Wait(std::mutex& mu, const std::function<bool()>& ready,
                                           std::optional<std::chrono::steady_clock::duration> timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto initiation = [this, &mu, &ready, timeout, ex](auto handler) {
    auto entry = std::make_shared<Entry>();
    entry->mu = &mu;
    entry->list = this;
    entry->executor = asio::get_associated_executor(handler, ex);
    std::lock_guard lock(mu);
    if (ready()) {
      entry->handler = erase(std::move(handler));
      entry->claimed = true;
      entry->complete({});
      return;
    }
    // Everything is set up under the lock, so no waker can complete the entry half-made.
    entry->slot = asio::get_associated_cancellation_slot(handler);
    entry->handler = erase(std::move(handler));
    if (entry->slot.is_connected()) {
      std::weak_ptr<Entry> weak = entry;
      entry->slot.assign([weak](asio::cancellation_type) {
        if (auto e = weak.lock()) e->abandon(asio::error::operation_aborted);
      });
    }
    if (timeout) {
      entry->timer = std::make_unique<asio::steady_timer>(ex, *timeout);
      std::weak_ptr<Entry> weak = entry;
      entry->timer->async_wait([weak](error_code ec) {
        if (ec) return;
        if (auto e = weak.lock()) e->abandon(asio::error::timed_out);
      });
    }
    entries_.push_back(std::move(entry));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  std::tuple<error_code> result =
      co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  co_return std::get<0>(result);
}

}  // namespace tessik::signal
