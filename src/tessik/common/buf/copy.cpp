// The copy loop.
#include "tessik/common/buf/copy.h"

namespace tessik::buf {

DataHandler UpdateActivity(std::shared_ptr<ActivityUpdater> timer) {
  return [timer = std::move(timer)](const MultiBuffer&) { timer->Update(); };
}

DataHandler CountSize(SizeCounter* counter) {
  return [counter](const MultiBuffer& mb) { counter->Size += mb.Len(); };
}

DataHandler AddToStatCounter(std::shared_ptr<stats::Counter> counter) {
  return [counter = std::move(counter)](const MultiBuffer& mb) {
    if (counter) counter->Add(mb.Len());
  };
}

awaitable<Error> Copy(Reader& reader, Writer& writer, std::vector<DataHandler> handlers) {
  for (;;) {
    ReadResult r = co_await reader.ReadMultiBuffer();
    if (!r.mb.IsEmpty()) {
      for (auto& h : handlers) h(r.mb);
      Error werr = co_await writer.WriteMultiBuffer(std::move(r.mb));
      if (werr) co_return werr.IsEof() ? Error() : werr.MarkWrite();
    }
    if (r.err) co_return r.err.IsEof() ? Error() : r.err.MarkRead();
  }
}

awaitable<Held> TakeHeld(Reader& reader) {
  if (auto* h = dynamic_cast<Holder*>(&reader)) co_return co_await h->TakeHeld();
  co_return Held{};
}

awaitable<Error> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds timeout) {
  auto* timed = dynamic_cast<TimeoutReader*>(&reader);
  if (timed == nullptr) co_return Error::NotTimeoutReader();
  ReadResult r = co_await timed->ReadMultiBufferTimeout(timeout);
  if (r.err) co_return r.err;
  Error werr = co_await writer.WriteMultiBuffer(std::move(r.mb));
  co_return werr;
}

}  // namespace tessik::buf
