// The queued log handler and its console and file writers.
#include "tessik/common/log/general_logger.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace tessik::log {

// Takes messages into a bounded queue and has a detached thread stamp each with the local time and
// pass it to a Writer. Handle starts that thread when none is running, and the thread ends after a
// tick without output, so the sink is held open only around actual logging. Both sides share one
// Shared block, whose mutex guards the queue and the two flags; once Close sets done, Handle drops
// new messages and the thread ends.
std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative fraction: -250000 us
  // becomes second -1 with fraction 750000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

namespace {

class ConsoleWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    // The application may run without a console; a failed write is of no consequence.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
  }
};

class FileWriter : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  ~FileWriter() override { ::close(fd_); }
  void Write(std::string_view line) override {
    // A write may take only part of the line, so the rest goes out in further calls; a failed or
    // zero-length write drops the remainder.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

int openLogFile(const std::string& path) {
#ifdef _WIN32
  // The path is UTF-8; the bytes go out as given (no newline translation), and no child
  // inherits the file.
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), nullptr, 0);
  std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
  // The length passed excludes a terminator, so none is written; the wstring supplies it.
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), wide.data(), n);
  return ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  // O_APPEND puts each write at the current end of the file, which matters when an old and a new
  // writer briefly overlap. The mode applies only when the file is created here.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
}

// State shared by the logger and its writer thread, so the thread never outlives what it uses.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const Message>> queue;
  bool writerRunning = false;  // the one-token semaphore
  bool done = false;
  WriterCreator creator;
  GeneralLoggerOptions options;
};

void writerLoop(std::shared_ptr<Shared> s) {
  // Made before the lock is taken, so a slow open does not hold up callers of Handle.
  std::unique_ptr<Writer> w = s->creator ? s->creator() : nullptr;
  std::unique_lock lock(s->mu);
  if (!w) {
    // Clearing the flag lets the next Handle start another thread and try again; until then the
    // messages stay queued and count against queueSize.
    s->writerRunning = false;
    return;
  }
  bool written = false;
  auto nextTick = std::chrono::steady_clock::now() + s->options.tick;
  for (;;) {
    if (s->done) break;
    if (!s->queue.empty()) {
      auto msg = std::move(s->queue.front());
      s->queue.pop_front();
      // Formatting and writing run without the lock, so callers can enqueue during slow output.
      // The time stamp is therefore that of writing, not of logging.
      lock.unlock();
      std::string line = FormatLogTime(std::chrono::system_clock::now());
      line += msg->String();
      line += "\r\n";
      w->Write(line);
      lock.lock();
      written = true;
      continue;
    }
    // The deadline is fixed, so notifications do not extend it. With a 60 s tick, a line written
    // at 10 s keeps the thread past the first deadline, and it ends at 120 s if nothing more
    // comes.
    if (s->cv.wait_until(lock, nextTick) == std::cv_status::timeout) {
      if (!written && s->queue.empty()) break;
      written = false;
      nextTick = std::chrono::steady_clock::now() + s->options.tick;
    }
  }
  // Cleared under the same lock hold as the empty-queue check: a concurrent Handle either queued
  // its message before that check or sees the flag down and starts a new thread.
  s->writerRunning = false;
  lock.unlock();
  w.reset();
}

class GeneralLoggerImpl : public GeneralLogger {
 public:
  GeneralLoggerImpl(WriterCreator creator, GeneralLoggerOptions options) : s_(std::make_shared<Shared>()) {
    s_->creator = std::move(creator);
    s_->options = options;
  }
  ~GeneralLoggerImpl() override { Close(); }

  void Handle(std::shared_ptr<const Message> message) override {
    bool start = false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->done) return;
      if (s_->queue.size() >= s_->options.queueSize) return;  // never block a connection task
      s_->queue.push_back(std::move(message));
      if (!s_->writerRunning) {
        // Set under the lock, before the thread exists, so two callers at once cannot both start
        // one.
        s_->writerRunning = true;
        start = true;
      }
    }
    if (start) {
      std::thread(writerLoop, s_).detach();
    } else {
      s_->cv.notify_one();
    }
  }

  // Only signals and does not wait for the thread, which sees done after finishing the line in
  // hand. Repeated calls are harmless, and the destructor makes one too.
  void Close() override {
    {
      std::lock_guard lock(s_->mu);
      s_->done = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

WriterCreator ConsoleWriterCreator() {
  return [] { return std::unique_ptr<Writer>(new ConsoleWriter()); };
}

Result<WriterCreator> FileWriterCreator(const std::string& path) {
  // A trial open reports a bad path to the caller at once, and creates the file if it is absent.
  int fd = openLogFile(path);
  if (fd < 0) return Error::FromCode(std::error_code(errno, std::generic_category()));
  ::close(fd);
  return WriterCreator([path]() -> std::unique_ptr<Writer> {
    int f = openLogFile(path);
    // Returning null sends writerLoop down its retry path.
    if (f < 0) return nullptr;
    return std::unique_ptr<Writer>(new FileWriter(f));
  });
}

std::shared_ptr<GeneralLogger> NewGeneralLogger(WriterCreator creator, GeneralLoggerOptions options) {
  return std::make_shared<GeneralLoggerImpl>(std::move(creator), options);
}

}  // namespace tessik::log
