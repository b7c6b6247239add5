// The in-memory pipe that joins an inbound connection to an outbound one. The write end and the
// read end may live on different threads; Close and Interrupt may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tessik/common/buf/io.h"

namespace tessik::session {
struct Context;
}

namespace tessik::pipe {

struct Options {
  std::int64_t sizeLimit = -1;  // bytes; negative: none
  bool discardOverflow = false;
};

inline Options WithSizeLimit(std::int64_t n, Options o = {}) {
  o.sizeLimit = n;
  return o;
}
inline Options WithoutSizeLimit(Options o = {}) {
  o.sizeLimit = -1;
  return o;
}
inline Options DiscardOverflow(Options o = {}) {
  o.discardOverflow = true;
  return o;
}
// The limit from the connection's buffer policy, else the process default buffer size.
Options OptionsFromContext(const session::Context* ctx);

struct State;

class Reader : public buf::TimeoutReader, public buf::Interrupter {
 public:
  explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  // Fails with ReadTimeout ("IO timeout") when nothing arrives in time.
  buf::awaitable<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) override;
  void Interrupt() override;
  // Hands an error to a reader waiting on an empty queue (waits while one is already pending).
  buf::awaitable<void> ReturnAnError(Error err);
  // Takes a pending error out, if there is one.
  Error Recover();

 private:
  std::shared_ptr<State> s_;
};

class Writer : public buf::Writer, public buf::Closer, public buf::Interrupter {
 public:
  explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Writer() override;
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Ends the stream: the reader drains what is queued, then sees end-of-stream.
  void Close() override;
  // Drops queued content and fails both ends with the closed-pipe error.
  void Interrupt() override;
  std::int64_t Len() const;

 private:
  std::shared_ptr<State> s_;
};

struct Pair {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};

Pair New(Options options = {});

}  // namespace tessik::pipe
