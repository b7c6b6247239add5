// Pipe: a queue of buffers under one mutex; readers and writers park on wait lists outside it.
#include "tessik/transport/pipe/pipe.h"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "tessik/app/policy/policy.h"
#include "tessik/common/session/session.h"
#include "tessik/common/signal/wait_list.h"

namespace tessik::pipe {

// Passes buffers from a Writer to a Reader through a shared State, with back-pressure by size and
// a side channel for one error. The blocking calls loop alike: take the lock, test the state,
// finish or leave the block, then park on a wait list and test again. The pipe starts Open;
// Close() makes it Closed, where queued content can still be read before end of file, and
// interrupt() drops the content. No path leads back to Open. Wakeups are declared before the lock,
// so they are destroyed after it is released.
enum class PipeState : std::uint8_t { Open, Closed, Errored };

struct State {
  std::mutex mu;
  buf::MultiBuffer queue;
  PipeState state = PipeState::Open;
  Error errSlot;  // capacity one
  Options options;
  signal::WaitList readers;     // wait for content, close, interrupt or an error in the slot
  signal::WaitList writers;     // wait for room, close or interrupt
  signal::WaitList errWriters;  // wait for the error slot to empty

  // The test is on what is already queued, so a write may overshoot: with limit 100, a queue of
  // 100 still takes 50 more and is full at 150. Limit 0 admits one write into an empty queue; a
  // negative limit means none.
  bool full() const { return options.sizeLimit >= 0 && queue.Len() > options.sizeLimit; }
};

namespace {

using boost::system::error_code;

// Drops the queue (the buffers are released when the returned list goes).
buf::MultiBuffer takeQueue(State& s) {
  buf::MultiBuffer q = std::move(s.queue);
  s.queue = buf::MultiBuffer();
  return q;
}

void interrupt(State& s) {
  buf::MultiBuffer dropped;
  signal::WaitList::Wakeups r, w, e;
  {
    std::lock_guard lock(s.mu);
    bool hadContent = !s.queue.IsEmpty();
    dropped = takeQueue(s);
    // Closed with content becomes Errored, since the dropped data must not look like a normal end;
    // Closed and empty stays, and the reader still gets end of file.
    if (s.state == PipeState::Open || (s.state == PipeState::Closed && hadContent)) s.state = PipeState::Errored;
    r = s.readers.TakeAll();
    w = s.writers.TakeAll();
    e = s.errWriters.TakeAll();
  }
}

buf::awaitable<buf::ReadResult> read(std::shared_ptr<State> s, std::optional<std::chrono::nanoseconds> timeout) {
  std::function<bool()> ready = [&s = *s] {
    return !s.queue.IsEmpty() || s.state != PipeState::Open || s.errSlot;
  };
  std::optional<std::chrono::steady_clock::duration> deadline;
  if (timeout) deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  for (;;) {
    {
      signal::WaitList::Wakeups w;
      std::unique_lock lock(s->mu);
      // Order matters: queued content comes before end of file, so a closed pipe is drained first,
      // and before a slot error, which waits until the queue is empty.
      if (s->state == PipeState::Errored) co_return buf::ReadResult{{}, Error::ClosedPipe()};
      if (!s->queue.IsEmpty()) {
        buf::ReadResult r{takeQueue(*s), {}};
        w = s->writers.TakeAll();
        lock.unlock();
        co_return r;
      }
      if (s->state == PipeState::Closed) co_return buf::ReadResult{{}, Error::Eof()};
      if (s->errSlot) {
        Error e = std::move(s->errSlot);
        s->errSlot = Error();
        // All are woken, but one can fill the slot; the others find it taken and wait again.
        w = s->errWriters.TakeAll();
        lock.unlock();
        co_return buf::ReadResult{{}, std::move(e)};
      }
    }
    error_code ec = co_await s->readers.Wait(s->mu, ready, deadline);
    if (ec == boost::asio::error::timed_out) co_return buf::ReadResult{{}, Error::ReadTimeout()};
    if (ec) co_return buf::ReadResult{{}, Error::Canceled()};
  }
}

}  // namespace

Options OptionsFromContext(const session::Context* ctx) {
  // An unset size or a null context falls back to the policy default; 0 is a real limit, not
  // unlimited.
  std::int32_t size = ctx && ctx->bufferPerConnection ? *ctx->bufferPerConnection : policy::DefaultBufferSize();
  return size < 0 ? WithoutSizeLimit() : WithSizeLimit(size);
}

buf::awaitable<buf::ReadResult> Reader::ReadMultiBuffer() { return read(s_, std::nullopt); }

buf::awaitable<buf::ReadResult> Reader::ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) {
  return read(s_, timeout);
}

void Reader::Interrupt() { interrupt(*s_); }

buf::awaitable<void> Reader::ReturnAnError(Error err) {
  // A copy in the coroutine frame keeps State alive while parked, even if the Reader goes.
  auto s = s_;
  std::function<bool()> ready = [&s = *s] { return !s.errSlot; };
  for (;;) {
    {
      signal::WaitList::Wakeups r;
      std::lock_guard lock(s->mu);
      if (!s->errSlot) {
        s->errSlot = std::move(err);
        r = s->readers.TakeAll();
        co_return;
      }
    }
    error_code ec = co_await s->errWriters.Wait(s->mu, ready);
    // A cancelled wait gives up and err is lost.
    if (ec) co_return;
  }
}

Error Reader::Recover() {
  signal::WaitList::Wakeups w;
  std::lock_guard lock(s_->mu);
  Error e = std::move(s_->errSlot);
  s_->errSlot = Error();
  if (e) w = s_->errWriters.TakeAll();
  return e;
}

Writer::~Writer() { Close(); }

buf::awaitable<Error> Writer::WriteMultiBuffer(buf::MultiBuffer mb) {
  // Succeeds even on a closed pipe.
  if (mb.IsEmpty()) co_return Error();
  auto s = s_;
  std::function<bool()> ready = [&s = *s] { return s.state != PipeState::Open || !s.full(); };
  for (;;) {
    {
      signal::WaitList::Wakeups r;
      std::lock_guard lock(s->mu);
      if (s->state != PipeState::Open) co_return Error::ClosedPipe();  // mb released on return
      if (!s->full()) {
        s->queue.Append(std::move(mb));
        r = s->readers.TakeAll();
        co_return Error();
      }
      if (s->options.discardOverflow) co_return Error();  // dropped by design
    }
    error_code ec = co_await s->writers.Wait(s->mu, ready);
    if (ec) co_return Error::Canceled();
  }
}

void Writer::Close() {
  signal::WaitList::Wakeups r, w;
  std::lock_guard lock(s_->mu);
  // Keeps a late Close(), such as the destructor's, from turning Errored back into Closed.
  if (s_->state != PipeState::Open) return;
  s_->state = PipeState::Closed;
  r = s_->readers.TakeAll();
  w = s_->writers.TakeAll();
}

void Writer::Interrupt() { interrupt(*s_); }

std::int64_t Writer::Len() const {
  std::lock_guard lock(s_->mu);
  return s_->queue.Len();
}

Pair New(Options options) {
  auto s = std::make_shared<State>();
  s->options = options;
  return {std::make_shared<Reader>(s), std::make_shared<Writer>(s)};
}

}  // namespace tessik::pipe
