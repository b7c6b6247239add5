// TimeoutWrapperReader: gives any Reader timed reads. A timed read that expires leaves its
// background read running and returns nothing (no error); the next read picks up its result,
// so no data is ever lost to a time-out.
#pragma once

#include <memory>

#include "tessik/app/stats/counter.h"
#include "tessik/common/buf/io.h"

namespace tessik::buf {

class TimeoutWrapperReader : public TimeoutReader, public Interrupter, public Closer, public Holder {
 public:
  struct State;
  // counter (may be none) receives the length of every list handed out.
  explicit TimeoutWrapperReader(std::shared_ptr<Reader> reader, std::shared_ptr<stats::Counter> counter = nullptr);
  ~TimeoutWrapperReader() override;

  // Waits for the read in progress, if any; else reads directly.
  awaitable<ReadResult> ReadMultiBuffer() override;
  // Starts a background read unless one is in progress and waits up to timeout for it.
  awaitable<ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) override;

  // Waits for the read in progress, if any, then adds what the inner reader holds; an error of
  // that read ends the hand-over there (not direct).
  awaitable<Held> TakeHeld() override;

  void Interrupt() override { InterruptIfPossible(reader_.get()); }
  void Close() override { CloseIfPossible(reader_.get()); }
  const std::shared_ptr<Reader>& Inner() const { return reader_; }
  const std::shared_ptr<stats::Counter>& Counter() const { return counter_; }

 private:
  awaitable<ReadResult> wait(std::optional<std::chrono::nanoseconds> timeout);
  awaitable<ReadResult> readDirect();

  std::shared_ptr<Reader> reader_;
  std::shared_ptr<stats::Counter> counter_;
  std::shared_ptr<State> s_;
};

}  // namespace tessik::buf
