/*
 * Drives the log instance and its loggers from the logging calls down to the written lines.
 * Writers are replaced by ones that append to an in-memory Sink, which tests wait on because lines
 * are written on another thread. Further tests hold a writer back to fill the queue, and check the
 * file writer on a real file.
 */
#include "tessik/app/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "tessik/common/log/logging.h"

namespace tessik::applog {
namespace {

// Lines written by the loggers under test.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  // Returns at once when enough lines are already there, and false after 5 seconds, so a lost line
  // fails the test instead of hanging it.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return lines.size() >= n; });
  }
};

class SinkWriter : public log::Writer {
 public:
  explicit SinkWriter(Sink* s) : s_(s) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(s_->mu);
    s_->lines.emplace_back(line);
    s_->cv.notify_all();
  }

 private:
  // Not owned: the sink has to outlive the logger that writes to it.
  Sink* s_;
};

HandlerFactory sinkFactory(Sink* errors, Sink* access) {
  // The log type picks the sink: None gives a null logger, Console the error sink, and the others
  // the access sink. Both sinks are captured as pointers.
  return [=](LogType type, const std::string&) -> Result<std::shared_ptr<log::GeneralLogger>> {
    if (type == LogType::None) return std::shared_ptr<log::GeneralLogger>();
    Sink* s = type == LogType::Console ? errors : access;
    return log::NewGeneralLogger([s] { return std::unique_ptr<log::Writer>(new SinkWriter(s)); });
  };
}

TEST(LogTest, LevelFiltersAndLineForm) {
  Sink errors, access;
  Config cfg;
  cfg.errorLogLevel = Severity::Warning;
  cfg.accessLogType = LogType::File;  // routed to the second sink by the factory above
  auto inst = Instance::New(cfg, sinkFactory(&errors, &access));
  ASSERT_TRUE(inst);

  session::Context ctx;
  ctx.id = 42;
  // Info is below the configured Warning level, so this line must not appear and the warning after
  // it becomes lines[0].
  log::LogInfo(&ctx, "proxy/freedom", Error(), "dropped at info");
  log::LogWarning(&ctx, "proxy/freedom", Error::New("timeout"), "dial failed");
  // Info wrapping an error-severity cause is written as an error.
  log::LogInfo(nullptr, "app/dispatcher", Error::New("boom").AtError(), "outer");
  ASSERT_TRUE(errors.waitFor(2));

  std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
  EXPECT_TRUE(std::regex_search(errors.lines[0], stamp)) << errors.lines[0];
  // The time stamp with its trailing space is 27 characters long: 10 for the date, 1, 8 for the
  // time, 7 for the fraction, 1. The context's id appears as [42]; the next line was logged with a
  // null context and has no such part.
  EXPECT_EQ(errors.lines[0].substr(27), "[Warning] [42] proxy/freedom: dial failed > timeout\r\n");
  EXPECT_EQ(errors.lines[1].substr(27), "[Error] app/dispatcher: outer > boom\r\n");

  auto msg = std::make_shared<log::AccessMessage>();
  msg->From = "127.0.0.1:5000";
  msg->To = "tcp:a.test:443";
  msg->Status = "accepted";
  msg->Detour = "proxy";
  msg->Email = "u@x";
  log::Record(msg);
  ASSERT_TRUE(access.waitFor(1));
  EXPECT_EQ(access.lines[0].substr(27), "from 127.0.0.1:5000 accepted tcp:a.test:443 [proxy] email: u@x\r\n");

  EXPECT_TRUE((*inst)->Close().Ok());
  log::LogWarning(nullptr, "x", Error(), "after close");
  // Absence cannot be waited for, so a late line gets 50 ms to show up before the count is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(errors.lines.size(), 2u);
  // The registered handler is shared by the whole process, so a console logger takes its place
  // before the local sinks go away.
  log::RegisterHandler(log::NewGeneralLogger(log::ConsoleWriterCreator()));
}

TEST(GeneralLoggerTest, FullQueueDropsInsteadOfBlocking) {
  Sink sink;
  std::mutex gate;
  gate.lock();  // the writer blocks on its first line until released
  class GatedWriter : public log::Writer {
   public:
    GatedWriter(Sink* s, std::mutex* g) : s_(s), g_(g) {}
    // The gate is taken before the sink's mutex, so a writer held at the gate does not lock the
    // sink.
    void Write(std::string_view line) override {
      std::lock_guard hold(*g_);
      std::lock_guard lock(s_->mu);
      s_->lines.emplace_back(line);
      s_->cv.notify_all();
    }
    Sink* s_;
    std::mutex* g_;
  };
  auto logger = log::NewGeneralLogger([&] { return std::unique_ptr<log::Writer>(new GatedWriter(&sink, &gate)); });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) logger->Handle(std::make_shared<log::GeneralMessage>(Severity::Info, Error::New(i)));
  // With the writer stuck, 1000 calls can finish this quickly only if Handle does not wait for
  // room in the queue.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  gate.unlock();
  ASSERT_TRUE(sink.waitFor(100));
  // Lets the remaining queued lines drain, so that the upper bound is checked against the final
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(sink.mu);
    EXPECT_LE(sink.lines.size(), 129u);  // the queue plus the line being written
  }
  logger->Close();
}

TEST(GeneralLoggerTest, FileWriterAppendsOwnerOnly) {
  std::string path = ::testing::TempDir() + "/tessik_log_test.log";
  // The writer appends, so content left by an earlier run would break the comparison below.
  std::remove(path.c_str());
  auto creator = log::FileWriterCreator(path);
  ASSERT_TRUE(creator);
  auto w = (*creator)();
  w->Write("one\r\n");
  // Closes the first writer before the second opens the same path. The second is a temporary
  // destroyed at the end of its statement, so both are closed before the file is read.
  w.reset();
  (*creator)()->Write("two\r\n");
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "one\r\ntwo\r\n");
#ifndef _WIN32  // Windows has no mode bits: the file takes its folder's access list
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // An unusable path is reported when the creator is made, before any line is written.
  EXPECT_FALSE(log::FileWriterCreator("/nonexistent-dir/x.log"));
}

}  // namespace
}  // namespace tessik::applog
