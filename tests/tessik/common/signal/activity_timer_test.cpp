#include "tessik/common/signal/activity_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "tessik/common/task/periodic.h"

namespace tessik::signal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fixture {
  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  int fired = 0;
  Duration firedAt{-1};
  std::shared_ptr<ActivityTimer> timer = std::make_shared<ActivityTimer>(clock, [this] {
    ++fired;
    firedAt = clock->Now();
  });
};

TEST(ActivityTimerTest, IdleEndsBetweenOneAndTwoPeriods) {
  Fixture f;
  f.timer->SetTimeout(seconds(1));
  f.clock->Advance(milliseconds(999));
  EXPECT_EQ(f.fired, 0);
  f.clock->Advance(milliseconds(1001));
  EXPECT_EQ(f.fired, 1);
  EXPECT_GE(f.firedAt, seconds(1));
  EXPECT_LE(f.firedAt, seconds(2));
  f.clock->Advance(seconds(60));
  EXPECT_EQ(f.fired, 1);
  EXPECT_EQ(f.clock->Pending(), 0u);
}

TEST(ActivityTimerTest, TrafficKeepsItAliveForMinutes) {
  Fixture f;
  f.timer->SetTimeout(seconds(300));
  for (int i = 0; i < 20; ++i) {
    f.clock->Advance(seconds(100));
    f.timer->Update();
  }
  EXPECT_EQ(f.fired, 0);
  f.clock->Advance(seconds(600));
  EXPECT_EQ(f.fired, 1);
  EXPECT_LE(f.firedAt, seconds(2000 + 600));
}

// Once the request direction has ended the idle limit drops to the downlink-only time.
TEST(ActivityTimerTest, DownlinkOnlyPeriodReplacesTheIdleTime) {
  Fixture f;
  f.timer->SetTimeout(seconds(300));
  f.clock->Advance(seconds(10));
  f.timer->Update();
  f.timer->SetTimeout(seconds(1));  // uplink finished
  Duration switched = f.clock->Now();
  f.clock->Advance(seconds(5));
  EXPECT_EQ(f.fired, 1);
  EXPECT_GE(f.firedAt - switched, seconds(1));
  EXPECT_LE(f.firedAt - switched, seconds(2));
}

TEST(ActivityTimerTest, ZeroRunsAtOnceAndNeverTwice) {
  Fixture f;
  f.timer->SetTimeout(seconds(0));
  EXPECT_EQ(f.fired, 1);
  f.timer->SetTimeout(seconds(1));
  f.timer->SetTimeout(seconds(0));
  f.clock->Advance(seconds(10));
  EXPECT_EQ(f.fired, 1);
  EXPECT_TRUE(f.timer->Consumed());
}

TEST(PeriodicTest, RepeatsUntilClosedOrFailing) {
  auto clock = std::make_shared<ManualScheduler>();
  int runs = 0;
  auto p = std::make_shared<task::Periodic>(clock, seconds(1), [&]() -> Error {
    ++runs;
    return runs == 4 ? Error::New("stop") : Error();
  });
  EXPECT_TRUE(p->Start().Ok());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(p->Start().Ok());  // already running: nothing
  EXPECT_EQ(runs, 1);
  clock->Advance(seconds(10));
  EXPECT_EQ(runs, 4);
  EXPECT_FALSE(p->Running());

  int closedRuns = 0;
  auto q = std::make_shared<task::Periodic>(clock, seconds(1), [&]() -> Error {
    ++closedRuns;
    return {};
  });
  (void)q->Start();
  clock->Advance(seconds(2));
  q->Close();
  clock->Advance(seconds(10));
  EXPECT_EQ(closedRuns, 3);
}

// With the real clock: traffic from another thread keeps the timer alive while it lasts, and
// the action runs exactly once after it stops, despite resets racing with checks.
TEST(ActivityTimerSoakTest, UpdatesAndResetsFromOtherThreads) {
  boost::asio::io_context io;
  std::atomic<int> fired{0};
  auto timer = CancelAfterInactivity(NewAsioScheduler(io.get_executor()), [&] { ++fired; }, milliseconds(20));
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      timer->Update();
      if (i % 25 == 0) timer->SetTimeout(milliseconds(10 + i % 3 * 5));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  boost::asio::steady_timer guard(io, seconds(10));
  guard.async_wait([&](auto) { io.stop(); });
  std::thread runner([&] {
    while (fired == 0 && !io.stopped()) io.run_for(milliseconds(5));
  });
  traffic.join();
  runner.join();
  stop = true;
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tessik::signal
