// The executable's run modes and its single instance, observed from outside.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_harness.h"

namespace orvane::testing {
namespace {

TEST(UpdateProbe, WritesExactlyTheVersionOwnerOnly) {
  World world;
  std::string fresh = world.root + "/probe.txt";
  AppRun probe(world, {"--update-probe", fresh});
  EXPECT_EQ(probe.wait(), 0);
  EXPECT_EQ(readAll(fresh), "1.0.26");
  struct stat sb;
  ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  std::string longer = world.root + "/longer.txt";
  std::ofstream(longer) << "an older and much longer content\n";
  AppRun again(world, {"--update-probe", longer});
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(readAll(longer), "1.0.26");

  AppRun nowhere(world, {"--update-probe", world.root + "/missing/folder/p.txt"});
  EXPECT_EQ(nowhere.wait(), 0);
  // An auxiliary mode never takes the instance lock nor opens the server.
  EXPECT_EQ(readAll(probe.out), "");
  EXPECT_FALSE(std::filesystem::exists(world.dataDir()));
}

// The installer takes only the values its hand-over makes: with others it touches nothing.
TEST(UpdateInstaller, RefusesValuesItDidNotMake) {
  World world;
  AppRun run(world, {"--update-apply", "t", "1", "n", "s", "f", "2"});
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(readAll(run.out), "");
  EXPECT_FALSE(std::filesystem::exists(world.dataDir()));
}

TEST(SingleInstance, SecondStartSaysAlreadyRunningAndLeavesTheFirstAlone) {
  World world;
  AppRun first(world, {});
  ASSERT_NE(first.waitAddress(), "");
  // Five values after --update-apply are not the installer: it is another interactive start.
  AppRun second(world, {"--update-apply", "a", "b", "c", "d", "e"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(readAll(second.err), "Orvane уже запущен.\n");
  EXPECT_EQ(readAll(second.out), "");
  std::string token = first.pageToken();
  EXPECT_EQ(first.bridge("version", "[]", token).body, "{\"r\":\"1.0.26\"}\n");
  EXPECT_EQ(first.terminate(), 0);
}

TEST(SingleInstance, StartAfterUpdateWaitsForItsPredecessor) {
  World world;
  AppRun old(world, {});
  ASSERT_NE(old.waitAddress(), "");
  AppRun updated(world, {"--updated", "0123456789abcdef"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(readAll(updated.out), "");  // still waiting for the lock
  EXPECT_EQ(old.terminate(), 0);
  EXPECT_NE(updated.waitAddress(std::chrono::seconds(5)), "");
  EXPECT_EQ(readAll(updated.err), "");
  EXPECT_EQ(updated.terminate(), 0);
}

TEST(Closing, TerminationRunsTheClosingStepsAndKeepsStateAndLog) {
  World world;
  AppRun app(world, {});
  ASSERT_NE(app.waitAddress(), "");
  std::string token = app.pageToken();
  ASSERT_EQ(token.size(), 32u);
  app.bridge("set", R"(["node","de"])", token);
  app.bridge("setBool", R"(["allTraffic",false])", token);
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_EQ(readAll(world.dataDir() + "/state.json"),
            "{\n \"session\": \"\",\n \"ui\": {\n  \"node\": \"de\"\n },\n \"bools\": {\n  \"allTraffic\": false,\n  \"wantOn\": false\n },\n"
            " \"link\": \"\"\n}");
  std::string log = readAll(world.dataDir() + "/orvane.log");
  // Closing disconnects, which is logged and clears "wantOn".
  EXPECT_EQ(log.substr(19, log.find('\n') - 18), " запуск Orvane 1.0.26\r\n") << log;
  EXPECT_TRUE(log.ends_with(" отключение\r\n")) << log;

  // The next run starts from the saved state with a new token.
  AppRun next(world, {});
  ASSERT_NE(next.waitAddress(), "");
  std::string token2 = next.pageToken();
  EXPECT_NE(token2, token);
  EXPECT_EQ(next.bridge("get", R"(["node","x"])", token2).body, "{\"r\":\"de\"}\n");
  EXPECT_EQ(next.bridge("version", "[]", token).status, 403);
  EXPECT_EQ(next.terminate(), 0);
}

}  // namespace
}  // namespace orvane::testing
