// The queued log handler: callers only enqueue (128 messages, the rest dropped); one writer
// thread per logger writes time-stamped lines and ends after a quiet tick.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"
#include "tessik/common/log/log.h"

namespace tessik::log {

// A sink for finished lines (time stamp, text, CR LF already added).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Makes a writer on demand; returns none when no writer can be made now.
using WriterCreator = std::function<std::unique_ptr<Writer>()>;

WriterCreator ConsoleWriterCreator();
// Checks that the file can be opened (append, created owner-only) and returns a creator
// that reopens it for every writer.
Result<WriterCreator> FileWriterCreator(const std::string& path);

struct GeneralLoggerOptions {
  std::size_t queueSize = 128;
  std::chrono::milliseconds tick = std::chrono::seconds(60);
};

class GeneralLogger : public Handler {
 public:
  virtual void Close() = 0;
};

std::shared_ptr<GeneralLogger> NewGeneralLogger(WriterCreator creator, GeneralLoggerOptions options = {});

// "YYYY/MM/DD HH:MM:SS.ffffff " in local time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace tessik::log
