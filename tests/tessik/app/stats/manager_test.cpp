#include "tessik/app/stats/manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tessik::stats {
namespace {

TEST(StatsTest, CounterOperations) {
  Counter c;
  c.Add(7);
  EXPECT_EQ(c.Set(5), 7);
  EXPECT_EQ(c.Add(3), 8);
  EXPECT_EQ(c.Value(), 8);
}

TEST(StatsTest, RegisterOnceAndGetOrRegister) {
  DefaultManager m;
  const std::string name = "outbound>>>proxy>>>traffic>>>uplink";
  auto c = m.RegisterCounter(name);
  ASSERT_TRUE(c);
  auto again = m.RegisterCounter(name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Counter " + name + " already registered.");
  auto same = GetOrRegisterCounter(m, name);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), c->get());
  EXPECT_TRUE(m.UnregisterCounter(name).Ok());
  EXPECT_TRUE(m.UnregisterCounter(name).Ok());
  EXPECT_EQ(m.GetCounter(name), nullptr);
  NoopManager noop;
  EXPECT_EQ(noop.RegisterCounter("x").error().String(), "not implemented");
}

TEST(StatsTest, ConcurrentAddsAreNotLost) {
  Counter c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value(), 40000);
}

}  // namespace
}  // namespace tessik::stats
