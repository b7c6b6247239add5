// The Reader and Writer interfaces of the core as Asio awaitables. Errors come back as values;
// end-of-stream is Error::Eof() (IsEof() on a wrapped error), never an exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "tessik/common/buf/multi_buffer.h"

namespace tessik::buf {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Data may arrive together with an error: callers write the data before acting on the error.
struct ReadResult {
  MultiBuffer mb;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual awaitable<ReadResult> ReadMultiBuffer() = 0;
};

class TimeoutReader : public Reader {
 public:
  // On time-out: an empty list and ReadTimeout (pipes) or no error (the timed wrapper).
  virtual awaitable<ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes the list over: it is released after use, also on failure.
  virtual awaitable<Error> WriteMultiBuffer(MultiBuffer mb) = 0;
};

// A reader or writer that can be ended abruptly (a pipe end); wrappers pass it through.
class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual void Interrupt() = 0;
};

// A writer whose stream can be ended normally (a pipe's write end).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// Passes Interrupt / Close on when the object offers it; otherwise nothing.
template <class T>
void InterruptIfPossible(T* p) {
  if (auto* i = dynamic_cast<Interrupter*>(p)) i->Interrupt();
}
template <class T>
void CloseIfPossible(T* p) {
  if (auto* c = dynamic_cast<Closer*>(p)) c->Close();
}

// What a reader chain holds that its source no longer does, handed over so the source can be read
// directly from here on (socket to socket). direct is false when something in the chain cannot
// be read around (an unknown reader, a counter that must see every byte): the caller then goes on
// reading through the chain, after writing what it was handed.
struct Held {
  MultiBuffer mb;
  Error err;  // the source ended (or failed) while a read in progress finished
  bool direct = false;
};

// A reader that can hand over what it holds: its own buffered bytes, the result of a read in
// progress (waited for), and then what the reader beneath it holds.
class Holder {
 public:
  virtual ~Holder() = default;
  virtual awaitable<Held> TakeHeld() = 0;
};

// The reader's held bytes when it is a Holder; otherwise nothing, and not direct.
awaitable<Held> TakeHeld(Reader& reader);

// The two ends one side of a connection uses: receive from and send to the other side.
struct Link {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};

}  // namespace tessik::buf
