// Copy: pumps a Reader into a Writer until end-of-stream (a normal end) or a failure, which it
// marks as a read or a write failure.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "tessik/app/stats/counter.h"
#include "tessik/common/buf/io.h"

namespace tessik::buf {

// Runs on every non-empty list before it is written.
using DataHandler = std::function<void(const MultiBuffer&)>;

// Something whose activity a copy reports (the activity timer).
class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void Update() = 0;
};

struct SizeCounter {
  std::int64_t Size = 0;
};

DataHandler UpdateActivity(std::shared_ptr<ActivityUpdater> timer);
DataHandler CountSize(SizeCounter* counter);
DataHandler AddToStatCounter(std::shared_ptr<stats::Counter> counter);

// Success when the reader ends with end-of-stream; data that arrives together with an error is
// written before the error ends the loop.
awaitable<Error> Copy(Reader& reader, Writer& writer, std::vector<DataHandler> handlers = {});

// One timed read and its write. A reader without time-outs fails with NotTimeoutReader.
awaitable<Error> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::nanoseconds timeout);

}  // namespace tessik::buf
