/*
 * Checks a pipe's writer and reader ends: size limits, closing, interrupts, timeouts, returned
 * errors and a dropped write end. Single steps go through RunCo on an io_context, while an
 * operation that has to stay suspended is spawned detached and driven with poll() or run(). The
 * soak test spreads writers, readers and interrupts over threads and compares byte counts once all
 * have joined.
 */
#include "tessik/transport/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

#include "../../co_run.h"

namespace tessik::pipe {
namespace {

namespace asio = boost::asio;
using testing::RunCo;

buf::MultiBuffer bytes(int n, char c = 'x') {
  std::string s(n, c);
  return buf::MergeBytes({}, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(PipeTest, LimitZeroTakesOneWriteThenWaitsForTheReader) {
  asio::io_context io;
  auto p = New(WithSizeLimit(0));
  // A limit of 0 still lets 20000 bytes into an empty pipe; only the next write has to wait.
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(20000))).Ok());
  EXPECT_EQ(p.writer->Len(), 20000);

  bool secondDone = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Error e = co_await p.writer->WriteMultiBuffer(bytes(5));
    EXPECT_TRUE(e.Ok());
    secondDone = true;
  }, asio::detached);
  // poll() on a stopped context runs nothing, so without restart() the check below could pass
  // without the write being tried.
  io.restart();
  io.poll();
  EXPECT_FALSE(secondDone);  // the queue is over the limit

  auto r = RunCo(io, p.reader->ReadMultiBuffer());
  EXPECT_EQ(r.mb.Len(), 20000);
  io.restart();
  io.poll();
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(RunCo(io, p.reader->ReadMultiBuffer()).mb.Len(), 5);
}

TEST(PipeTest, ClosedPipeDrainsThenEndsTheStream) {
  asio::io_context io;
  auto p = New();
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(3))).Ok());
  p.writer->Close();
  auto r = RunCo(io, p.reader->ReadMultiBuffer());
  EXPECT_EQ(r.mb.String(), "xxx");
  EXPECT_TRUE(r.err.Ok());
  // The read that delivers the last bytes reports no error; end of stream comes on the following
  // read. Writers get kClosedPipe instead.
  EXPECT_TRUE(RunCo(io, p.reader->ReadMultiBuffer()).err.IsEof());
  EXPECT_EQ(RunCo(io, p.writer->WriteMultiBuffer(bytes(1))).code(), errors::Code::kClosedPipe);
}

TEST(PipeTest, InterruptDropsDataAndFailsBothEnds) {
  asio::io_context io;
  auto p = New();
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(3))).Ok());
  // Unlike Close(), this throws away the three queued bytes, so the next read has only the error
  // to return.
  p.reader->Interrupt();
  EXPECT_EQ(p.writer->Len(), 0);
  auto r = RunCo(io, p.reader->ReadMultiBuffer());
  EXPECT_TRUE(r.mb.IsEmpty());
  EXPECT_EQ(r.err.String(), "io: read/write on closed pipe");
  EXPECT_EQ(RunCo(io, p.writer->WriteMultiBuffer(bytes(1))).code(), errors::Code::kClosedPipe);
}

TEST(PipeTest, InterruptFromAnotherThreadWakesBlockedReaderAndWriter) {
  asio::io_context io;
  auto reading = New();
  // With limit 0 the first write below fills the pipe and the second one blocks, which is the wait
  // to be interrupted.
  auto writing = New(WithSizeLimit(0));
  Error readErr, writeErr;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await reading.reader->ReadMultiBuffer();
    readErr = r.err;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await writing.writer->WriteMultiBuffer(bytes(10));
    writeErr = co_await writing.writer->WriteMultiBuffer(bytes(10));
  }, asio::detached);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reading.writer->Interrupt();
    writing.reader->Interrupt();
  });
  // run() returns only when both coroutines have finished, so a lost wakeup hangs here instead of
  // failing a check.
  io.run();
  other.join();
  EXPECT_EQ(readErr.code(), errors::Code::kClosedPipe);
  EXPECT_EQ(writeErr.code(), errors::Code::kClosedPipe);
}

TEST(PipeTest, TimedReadExpiresWithIoTimeout) {
  asio::io_context io;
  auto p = New();
  auto r = RunCo(io, p.reader->ReadMultiBufferTimeout(std::chrono::milliseconds(10)));
  EXPECT_EQ(r.err.String(), "IO timeout");
  EXPECT_EQ(r.err.code(), errors::Code::kReadTimeout);
  // A later write is still delivered: the expired wait left nothing behind.
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(2))).Ok());
  EXPECT_EQ(RunCo(io, p.reader->ReadMultiBufferTimeout(std::chrono::seconds(5))).mb.Len(), 2);
}

TEST(PipeTest, ReturnedErrorReachesAWaitingReader) {
  asio::io_context io;
  auto p = New();
  Error got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await p.reader->ReadMultiBuffer();
    got = r.err;
  }, asio::detached);
  // Runs the reader up to its wait, so the error finds someone waiting for it.
  io.poll();
  RunCo(io, [&]() -> asio::awaitable<int> {
    co_await p.reader->ReturnAnError(Error::New("upstream failed"));
    co_return 0;
  }());
  EXPECT_EQ(got.String(), "upstream failed");
  EXPECT_TRUE(p.reader->Recover().Ok());
  // Nobody is reading this time, so the error stays in the pipe until Recover() collects it. The
  // earlier error went to the reader, which is why Recover() had nothing to report.
  RunCo(io, [&]() -> asio::awaitable<int> {
    co_await p.reader->ReturnAnError(Error::New("kept"));
    co_return 0;
  }());
  EXPECT_EQ(p.reader->Recover().String(), "kept");
}

TEST(PipeTest, DiscardOverflowDropsInsteadOfWaiting) {
  asio::io_context io;
  auto p = New(DiscardOverflow(WithSizeLimit(10)));
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(20))).Ok());
  // The pipe already holds 20 bytes against a limit of 10, so this write is dropped yet reports
  // success, and Len() stays 20, not 40.
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(20))).Ok());
  EXPECT_EQ(p.writer->Len(), 20);
}

TEST(PipeTest, DroppingTheWriteEndEndsTheStream) {
  asio::io_context io;
  auto p = New();
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(bytes(1))).Ok());
  p.writer.reset();
  EXPECT_EQ(RunCo(io, p.reader->ReadMultiBuffer()).mb.Len(), 1);
  EXPECT_TRUE(RunCo(io, p.reader->ReadMultiBuffer()).err.IsEof());
}

// Many writers on one thread, readers on another, and a third thread closing or interrupting
// at random moments. Every coroutine must finish, nothing may leak or race, and a pipe that was
// only closed must deliver every byte written before the close.
TEST(PipeSoakTest, WritersReadersAndInterruptsAcrossThreads) {
  constexpr int kPipes = 40;
  constexpr int kWritersPerPipe = 3;
  constexpr int kWrites = 50;
  asio::io_context writeIo, readIo;
  // Counters and flags touched by several threads are atomic. readerDone can be a plain bool
  // because only the reader thread sets it and the main thread looks after the join.
  struct Slot {
    Pair p;
    std::atomic<std::int64_t> written{0}, read{0};
    std::atomic<int> writersLeft{kWritersPerPipe};
    std::atomic<bool> interrupted{false};
    bool readerDone = false;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  std::atomic<int> finished{0};
  std::mt19937 seed(12345);
  for (int i = 0; i < kPipes; ++i) {
    auto s = std::make_unique<Slot>();
    s->p = New(WithSizeLimit(static_cast<int>(seed() % 3) * 4096));
    Slot* sp = s.get();
    for (int w = 0; w < kWritersPerPipe; ++w) {
      asio::co_spawn(writeIo, [sp, w, &finished]() -> asio::awaitable<void> {
        for (int k = 0; k < kWrites; ++k) {
          // Sizes run from 1 (k=0, w=0) to 6454 (k=49, w=2), so one write may exceed the 4096
          // limit but not the 8192 one.
          int n = 1 + (k * 131 + w * 17) % 9000;
          Error e = co_await sp->p.writer->WriteMultiBuffer(bytes(n));
          if (e) break;
          sp->written += n;
        }
        // The atomic decrement lets exactly one writer see zero, so the pipe is closed only after
        // its other writers have stopped.
        if (--sp->writersLeft == 0) sp->p.writer->Close();
        ++finished;
      }, asio::detached);
    }
    asio::co_spawn(readIo, [sp, &finished]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await sp->p.reader->ReadMultiBuffer();
        // Counted before the error check, so bytes that arrive together with an error are not
        // missed.
        sp->read += r.mb.Len();
        if (r.err) break;
      }
      sp->readerDone = true;
      ++finished;
    }, asio::detached);
    slots.push_back(std::move(s));
  }
  std::thread chaos([&] {
    std::mt19937 rng(777);
    for (int i = 0; i < kPipes / 2; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      // The same slot can come up twice, and its pipe may already be finished, so Interrupt() has
      // to cope with both.
      auto& s = *slots[rng() % kPipes];
      s.interrupted = true;
      if (rng() % 2) {
        s.p.reader->Interrupt();
      } else {
        s.p.writer->Interrupt();
      }
    }
  });
  std::thread writer([&] { writeIo.run(); });
  std::thread reader([&] { readIo.run(); });
  chaos.join();
  writer.join();
  reader.join();
  // 40 pipes with three writers and one reader each make 160 coroutines.
  EXPECT_EQ(finished.load(), kPipes * (kWritersPerPipe + 1));
  for (auto& s : slots) {
    EXPECT_TRUE(s->readerDone);
    EXPECT_LE(s->read.load(), s->written.load());
    if (!s->interrupted) EXPECT_EQ(s->read.load(), s->written.load());
  }
}

}  // namespace
}  // namespace tessik::pipe
