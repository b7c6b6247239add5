// TimeoutWrapperReader: the background read runs as its own coroutine on the caller's executor
// and owns the shared state, so it may outlive the wrapper (its result is then released).
#include "tessik/common/buf/timeout_wrapper_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "tessik/common/signal/wait_list.h"

namespace tessik::buf {

namespace asio = boost::asio;

struct TimeoutWrapperReader::State {
  std::mutex mu;
  bool inProgress = false;
  bool done = false;
  ReadResult result;
  signal::WaitList waiters;
};

namespace {

asio::awaitable<void> backgroundRead(std::shared_ptr<TimeoutWrapperReader::State> s, std::shared_ptr<Reader> r) {
  ReadResult res;
  try {
    res = co_await r->ReadMultiBuffer();
  } catch (const std::exception& ex) {
    res = ReadResult{{}, Error::New("failed to read: ", ex.what())};
  }
  signal::WaitList::Wakeups wake;
  std::lock_guard lock(s->mu);
  s->result = std::move(res);
  s->done = true;
  wake = s->waiters.TakeAll();
}

}  // namespace

TimeoutWrapperReader::TimeoutWrapperReader(std::shared_ptr<Reader> reader, std::shared_ptr<stats::Counter> counter)
    : reader_(std::move(reader)), counter_(std::move(counter)), s_(std::make_shared<State>()) {}

TimeoutWrapperReader::~TimeoutWrapperReader() = default;

awaitable<ReadResult> TimeoutWrapperReader::wait(std::optional<std::chrono::nanoseconds> timeout) {
  auto s = s_;
  std::function<bool()> ready = [&st = *s] { return st.done; };
  std::optional<std::chrono::steady_clock::duration> d;
  if (timeout) d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->done) {
        ReadResult r = std::move(s->result);
        s->result = ReadResult();
        s->done = false;
        s->inProgress = false;
        if (counter_) counter_->Add(r.mb.Len());
        co_return r;
      }
    }
    auto ec = co_await s->waiters.Wait(s->mu, ready, d);
    if (ec == asio::error::timed_out) co_return ReadResult{};  // the read stays in progress
    if (ec) co_return ReadResult{{}, Error::Canceled()};
  }
}

// A plain function: it only picks the coroutine, so a read that waits for the background read
// (an idle connection's, after the first payload's wait expired) keeps no frame of its own.
awaitable<ReadResult> TimeoutWrapperReader::ReadMultiBuffer() {
  bool pending;
  {
    std::lock_guard lock(s_->mu);
    pending = s_->inProgress;
  }
  if (pending) return wait(std::nullopt);
  return readDirect();
}

awaitable<ReadResult> TimeoutWrapperReader::readDirect() {
  ReadResult r = co_await reader_->ReadMultiBuffer();
  if (counter_) counter_->Add(r.mb.Len());
  co_return r;
}

awaitable<ReadResult> TimeoutWrapperReader::ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) {
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->inProgress) {
      s_->inProgress = true;
      s_->done = false;
      start = true;
    }
  }
  if (start) asio::co_spawn(co_await asio::this_coro::executor, backgroundRead(s_, reader_), asio::detached);
  ReadResult r = co_await wait(timeout);
  co_return r;
}

awaitable<Held> TimeoutWrapperReader::TakeHeld() {
  Held out;
  bool pending;
  {
    std::lock_guard lock(s_->mu);
    pending = s_->inProgress;
  }
  if (pending) {
    ReadResult r = co_await wait(std::nullopt);
    out.mb = std::move(r.mb);
    if (r.err) {
      out.err = std::move(r.err);
      co_return out;
    }
  }
  Held inner = co_await buf::TakeHeld(*reader_);
  if (counter_) counter_->Add(inner.mb.Len());
  out.mb.Append(std::move(inner.mb));
  out.err = std::move(inner.err);
  // A counter here must see every byte, so the source is then read through this wrapper.
  out.direct = inner.direct && counter_ == nullptr;
  co_return out;
}

}  // namespace tessik::buf
