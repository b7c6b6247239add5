// Parallel task runner.
#include "tessik/common/task/run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "tessik/common/signal/done.h"
#include "tessik/common/signal/wait_list.h"

namespace tessik::task {

namespace asio = boost::asio;

namespace {

struct RunState {
  std::mutex mu;
  std::size_t remaining = 0;
  Error first;
  bool cancelled = false;
  signal::WaitList waiters;

  void wake() {
    signal::WaitList::Wakeups w;
    std::lock_guard lock(mu);
    w = waiters.TakeAll();
  }
};

asio::awaitable<void> runOne(std::shared_ptr<RunState> s, Task t) {
  Error e;
  try {
    e = co_await t();
  } catch (const std::exception& ex) {
    e = Error::New("task failed: ", ex.what());
  }
  {
    std::lock_guard lock(s->mu);
    if (e && !s->first) s->first = e;
    --s->remaining;
  }
  s->wake();
}

}  // namespace

asio::awaitable<Error> Run(std::shared_ptr<signal::Done> cancel, std::vector<Task> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<RunState>();
  s->remaining = tasks.size();
  if (cancel) {
    std::weak_ptr<RunState> weak = s;
    cancel->OnClose([weak] {
      if (auto st = weak.lock()) {
        {
          std::lock_guard lock(st->mu);
          st->cancelled = true;
        }
        st->wake();
      }
    });
  }
  for (auto& t : tasks) asio::co_spawn(ex, runOne(s, std::move(t)), asio::detached);
  std::function<bool()> ready = [&st = *s] { return st.first || st.cancelled || st.remaining == 0; };
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->first) co_return s->first;
      if (s->cancelled) co_return Error::Canceled();
      if (s->remaining == 0) co_return Error();
    }
    auto ec = co_await s->waiters.Wait(s->mu, ready);
    if (ec) co_return Error::Canceled();
  }
}

Task OnSuccess(Task first, Task then) {
  return [first = std::move(first), then = std::move(then)]() -> asio::awaitable<Error> {
    Error e = co_await first();
    if (e) co_return e;
    Error e2 = co_await then();
    co_return e2;
  };
}

Task Close(std::shared_ptr<buf::Writer> writer) {
  return [writer = std::move(writer)]() -> asio::awaitable<Error> {
    buf::CloseIfPossible(writer.get());
    co_return Error();
  };
}

}  // namespace tessik::task
