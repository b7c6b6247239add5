// Online maps, channels, and their registration in the statistics manager.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "tessik/app/stats/manager.h"

namespace tessik::stats {
namespace {

namespace asio = boost::asio;

TEST(OnlineMapTest, AnAddressStaysOnlineWhileAnyOfItsConnectionsLasts) {
  OnlineMap m;
  m.AddIP("10.0.0.1");
  m.AddIP("10.0.0.1");
  m.AddIP("10.0.0.2");
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_EQ(m.List(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  m.RemoveIP("10.0.0.1");
  EXPECT_EQ(m.Count(), 2u);
  m.RemoveIP("10.0.0.1");
  m.RemoveIP("10.0.0.9");  // never added: ignored
  EXPECT_EQ(m.List(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(m.IPTimeMap().count("10.0.0.2"), 1u);
}

TEST(ChannelTest, PublishReachesEverySubscriberWithoutBlocking) {
  Channel ch(ChannelOptions{.subscriberLimit = 2, .bufferSize = 2});
  auto a = ch.Subscribe();
  auto b = ch.Subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ch.Subscribe().error().String(), "too many subscribers");
  EXPECT_FALSE(ch.Publish(std::string("before start")));
  ASSERT_TRUE(ch.Start().Ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.Publish(i));
  // Each queue holds two; the third message is dropped for both, the publisher never waits.
  EXPECT_EQ(std::any_cast<int>(*(*a)->TryReceive()), 0);
  EXPECT_EQ(std::any_cast<int>(*(*a)->TryReceive()), 1);
  EXPECT_FALSE((*a)->TryReceive());
  EXPECT_EQ((*a)->Dropped(), 1u);
  EXPECT_EQ((*b)->Dropped(), 1u);
  ch.Unsubscribe(*b);
  EXPECT_EQ(ch.Subscribers(), 1u);
}

TEST(ChannelTest, ReceiveWaitsAndCloseEndsIt) {
  asio::io_context io;
  Channel ch;
  ASSERT_TRUE(ch.Start().Ok());
  auto sub = *ch.Subscribe();
  std::vector<std::string> got;
  Error end;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await sub->Receive();
      if (!m) {
        end = m.error();
        co_return;
      }
      got.push_back(std::any_cast<std::string>(*m));
    }
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());
  ch.Publish(std::string("hello"));
  io.restart();
  io.poll();
  EXPECT_EQ(got, std::vector<std::string>{"hello"});
  ASSERT_TRUE(ch.Close().Ok());
  io.restart();
  io.run();
  EXPECT_EQ(end.code(), errors::Code::kClosedPipe);
  EXPECT_FALSE(ch.Publish(std::string("late")));
  EXPECT_FALSE(ch.Subscribe());
}

TEST(StatsManagerTest, OnlineMapsAndChannelsAreNamedOnce) {
  DefaultManager m;
  const std::string user = "user>>>u@x>>>online";
  auto om = m.RegisterOnlineMap(user);
  ASSERT_TRUE(om);
  EXPECT_EQ(m.RegisterOnlineMap(user).error().Message(), "OnlineMap " + user + " already registered.");
  EXPECT_EQ(GetOrRegisterOnlineMap(m, user)->get(), om->get());
  ASSERT_TRUE(m.RegisterOnlineMap("user>>>idle@x>>>online"));
  EXPECT_TRUE(m.GetAllOnlineUsers().empty());
  (*om)->AddIP("127.0.0.1");
  EXPECT_EQ(m.GetAllOnlineUsers(), std::vector<std::string>{user});
  EXPECT_TRUE(m.UnregisterOnlineMap(user).Ok());
  EXPECT_EQ(m.GetOnlineMap(user), nullptr);

  auto early = m.RegisterChannel("early");
  ASSERT_TRUE(early);
  EXPECT_EQ(m.RegisterChannel("early").error().Message(), "Channel early already registered.");
  EXPECT_FALSE((*early)->Running());
  ASSERT_TRUE(m.Start().Ok());
  EXPECT_TRUE((*early)->Running());
  auto late = GetOrRegisterChannel(m, "late");  // registered while running: started at once
  ASSERT_TRUE(late);
  EXPECT_TRUE((*late)->Running());
  EXPECT_TRUE(m.UnregisterChannel("late").Ok());
  EXPECT_FALSE((*late)->Running());
  ASSERT_TRUE(m.Close().Ok());
  EXPECT_FALSE((*early)->Running());
  EXPECT_EQ(m.GetChannel("early"), nullptr);
}

TEST(StatsManagerTest, TheNoopManagerKeepsNothing) {
  NoopManager m;
  EXPECT_EQ(m.RegisterOnlineMap("x").error().String(), "not implemented");
  EXPECT_EQ(m.RegisterChannel("x").error().String(), "not implemented");
  EXPECT_EQ(m.GetOnlineMap("x"), nullptr);
  EXPECT_EQ(m.GetChannel("x"), nullptr);
  EXPECT_TRUE(m.GetAllOnlineUsers().empty());
  EXPECT_TRUE(m.UnregisterChannel("x").Ok());
  EXPECT_FALSE(GetOrRegisterOnlineMap(m, "x"));
}

}  // namespace
}  // namespace tessik::stats
