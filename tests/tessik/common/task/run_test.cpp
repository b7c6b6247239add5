#include "tessik/common/task/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

#include "../../co_run.h"
#include "tessik/common/buf/copy.h"
#include "tessik/common/signal/done.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::task {
namespace {

namespace asio = boost::asio;
using testing::RunCo;

// A task that waits on a pipe until something interrupts it.
Task waitOn(std::shared_ptr<pipe::Reader> r, std::atomic<bool>* ended) {
  return [r, ended]() -> asio::awaitable<Error> {
    auto res = co_await r->ReadMultiBuffer();
    *ended = true;
    co_return res.err;
  };
}

Task failWith(const char* text) {
  return [text]() -> asio::awaitable<Error> { co_return Error::New(text); };
}

Task succeed() {
  return []() -> asio::awaitable<Error> { co_return Error(); };
}

TEST(RunTest, FirstFailureReturnsWithoutWaitingForTheOthers) {
  asio::io_context io;
  auto p = pipe::New();
  std::atomic<bool> ended{false};
  Error e = RunCo(io, task::Run(nullptr, {waitOn(p.reader, &ended), failWith("dial failed")}));
  EXPECT_EQ(e.String(), "dial failed");
  EXPECT_FALSE(ended);
  // The other task winds down once its link is interrupted.
  p.writer->Interrupt();
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
}

TEST(RunTest, CancelledContextReturnsTheCancellation) {
  asio::io_context io;
  auto p = pipe::New();
  std::atomic<bool> ended{false};
  auto cancel = std::make_shared<signal::Done>();
  cancel->Close();
  Error e = RunCo(io, task::Run(cancel, {waitOn(p.reader, &ended)}));
  EXPECT_EQ(e.code(), errors::Code::kCanceled);
  p.writer->Close();
  io.restart();
  io.run();
}

TEST(RunTest, AllSucceedingIsSuccessAndOnSuccessChains) {
  asio::io_context io;
  EXPECT_TRUE(RunCo(io, task::Run(nullptr, {succeed(), succeed(), OnSuccess(succeed(), succeed())})).Ok());
  EXPECT_TRUE(RunCo(io, task::Run(nullptr, {})).Ok());
  EXPECT_EQ(RunCo(io, task::Run(nullptr, {OnSuccess(failWith("first"), failWith("then"))})).String(), "first");
  auto p = pipe::New();
  EXPECT_TRUE(RunCo(io, task::Run(nullptr, {Close(p.writer)})).Ok());
  EXPECT_TRUE(RunCo(io, p.reader->ReadMultiBuffer()).err.IsEof());
}

asio::awaitable<void> runRelay(std::shared_ptr<signal::Done> cancel, std::vector<Task> tasks, pipe::Pair u,
                               pipe::Pair d, std::atomic<int>* runsDone) {
  Error e = co_await task::Run(cancel, std::move(tasks));
  if (e) {
    u.reader->Interrupt();
    d.reader->Interrupt();
  }
  ++*runsDone;
}

// Relays through pipes on two threads' contexts while a third thread cancels and interrupts:
// every Run returns and every task ends once its links are interrupted.
TEST(RunSoakTest, RelaysCancelledAtRandom) {
  constexpr int kRelays = 60;
  asio::io_context io;
  std::atomic<int> runsDone{0}, tasksEnded{0};
  std::vector<pipe::Pair> up(kRelays), down(kRelays);
  std::vector<std::shared_ptr<signal::Done>> cancels;
  for (int i = 0; i < kRelays; ++i) {
    up[i] = pipe::New(pipe::WithSizeLimit(1024));
    down[i] = pipe::New(pipe::WithSizeLimit(1024));
    cancels.push_back(std::make_shared<signal::Done>());
    auto u = up[i], d = down[i];
    Task pump = [u, d, &tasksEnded]() -> asio::awaitable<Error> {
      Error e = co_await buf::Copy(*u.reader, *d.writer);
      d.writer->Close();
      ++tasksEnded;
      co_return e;
    };
    Task feed = [u, i, &tasksEnded]() -> asio::awaitable<Error> {
      Error e;
      for (int k = 0; k < 100 && !e; ++k) {
        e = co_await u.writer->WriteMultiBuffer(buf::MergeBytes({}, std::vector<std::uint8_t>(700, 1)));
        if (k == i % 100) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      u.writer->Close();
      ++tasksEnded;
      co_return e;
    };
    Task drain = [d, &tasksEnded]() -> asio::awaitable<Error> {
      for (;;) {
        auto r = co_await d.reader->ReadMultiBuffer();
        if (r.err) break;
      }
      ++tasksEnded;
      co_return Error();
    };
    asio::co_spawn(io, runRelay(cancels.back(), {pump, feed, drain}, u, d, &runsDone), asio::detached);
  }
  std::thread chaos([&] {
    std::mt19937 rng(99);
    for (int i = 0; i < kRelays / 2; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
      int k = static_cast<int>(rng() % kRelays);
      if (rng() % 2) {
        cancels[k]->Close();
      } else {
        down[k].writer->Interrupt();
      }
    }
  });
  std::thread runner([&] { io.run(); });
  chaos.join();
  runner.join();
  EXPECT_EQ(runsDone.load(), kRelays);
  EXPECT_EQ(tasksEnded.load(), kRelays * 3);
}

}  // namespace
}  // namespace tessik::task
