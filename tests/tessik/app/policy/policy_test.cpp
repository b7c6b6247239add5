/*
 * Checks the limits the policy managers hand out per user level and for the system as a whole.
 * ConfiguredManager starts from defaults and lays the configured level's values over them, while
 * DefaultManager has fixed values that differ by level. The buffer size derived from an
 * environment value is tested as a plain function.
 */
#include "tessik/app/policy/policy.h"

#include <gtest/gtest.h>

namespace tessik::policy {
namespace {

TEST(PolicyTest, ConfiguredDefaultsForAnyLevel) {
  ConfiguredManager m(Settings{});
  Session s = m.ForLevel(0);
  EXPECT_EQ(s.timeouts.Handshake, Seconds(60));
  EXPECT_EQ(s.timeouts.ConnectionIdle, Seconds(300));
  EXPECT_EQ(s.timeouts.UplinkOnly, Seconds(1));
  EXPECT_EQ(s.timeouts.DownlinkOnly, Seconds(1));
  EXPECT_EQ(s.buffer.PerConnection, 524288);
  EXPECT_EQ(m.ForLevel(1).timeouts.ConnectionIdle, Seconds(300));
  // Without configured levels, level 1 idles for 300 seconds under ConfiguredManager but for 600
  // under DefaultManager.
  EXPECT_EQ(DefaultManager().ForLevel(1).timeouts.ConnectionIdle, Seconds(600));
  EXPECT_EQ(DefaultManager().ForLevel(0).timeouts.ConnectionIdle, Seconds(300));
}

TEST(PolicyTest, LevelOverridesOnlyWhatItSets) {
  Settings st;
  st.levels[0].Handshake = 4;
  st.levels[0].BufferSize = 1024;
  st.system = SystemSettings{.StatsOutboundUplink = true, .StatsOutboundDownlink = true};
  ConfiguredManager m(st);
  Session s = m.ForLevel(0);
  EXPECT_EQ(s.timeouts.Handshake, Seconds(4));
  EXPECT_EQ(s.timeouts.ConnectionIdle, Seconds(300));
  EXPECT_EQ(s.timeouts.UplinkOnly, Seconds(1));
  EXPECT_EQ(s.timeouts.DownlinkOnly, Seconds(1));
  EXPECT_EQ(s.buffer.PerConnection, 1024);
  System sys = m.ForSystem();
  EXPECT_TRUE(sys.stats.OutboundUplink);
  EXPECT_TRUE(sys.stats.OutboundDownlink);
  EXPECT_FALSE(sys.stats.InboundUplink);
  // The system buffer size stays 0 here; neither the session default nor the level's 1024 carries
  // over to it.
  EXPECT_EQ(sys.buffer.PerConnection, 0);
}

// A missing value gives the 512 KiB default, zero and negative values both give -1, and a positive
// value counts mebibytes, so 2 gives 2097152.
TEST(PolicyTest, BufferSizeFromTheEnvironmentValue) {
  EXPECT_EQ(BufferSizeFromEnvValue(std::nullopt), 524288);
  EXPECT_EQ(BufferSizeFromEnvValue(0), -1);
  EXPECT_EQ(BufferSizeFromEnvValue(-3), -1);
  EXPECT_EQ(BufferSizeFromEnvValue(2), 2 * 1048576);
}

}  // namespace
}  // namespace tessik::policy
