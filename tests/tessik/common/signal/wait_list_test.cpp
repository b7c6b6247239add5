#include "tessik/common/signal/wait_list.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tessik/common/signal/done.h"

namespace tessik::signal {
namespace {

namespace asio = boost::asio;

TEST(WaitListTest, CancelledWaitLeavesTheListAndReportsAbort) {
  asio::io_context io;
  std::mutex mu;
  WaitList list;
  bool flag = false;
  std::function<bool()> ready = [&] { return flag; };
  boost::system::error_code got;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await list.Wait(mu, ready); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_FALSE(list.Empty());
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(got, asio::error::operation_aborted);
  EXPECT_TRUE(list.Empty());
}

TEST(DoneTest, WaitersAndCallbacksRunOnceOnClose) {
  asio::io_context io;
  Done done;
  int waiters = 0, callbacks = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await done.Wait();
      ++waiters;
    }, asio::detached);
  }
  done.OnClose([&] { ++callbacks; });
  io.poll();
  EXPECT_EQ(waiters, 0);
  done.Close();
  done.Close();
  io.run();
  EXPECT_EQ(waiters, 3);
  EXPECT_EQ(callbacks, 1);
  done.OnClose([&] { ++callbacks; });  // already closed: runs at once
  EXPECT_EQ(callbacks, 2);
  EXPECT_TRUE(done.IsDone());
}

}  // namespace
}  // namespace tessik::signal
