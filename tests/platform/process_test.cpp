// Child processes: argument vectors without a shell, and nothing inherited but the standard streams.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempDir() {
  char tmpl[] = "/tmp/orvane-process-XXXXXX";
  return ::mkdtemp(tmpl);
}

int runToFile(platform::SpawnOptions options, const std::string& out) {
  options.stdoutFile = out;
  std::string error;
  platform::Pid pid = platform::Spawn(options, &error);
  EXPECT_GT(pid, 0) << error;
  return platform::WaitProcess(pid).value_or(-2);
}

TEST(Spawn, ChildInheritsNoDescriptors) {
  std::string dir = tempDir();
  std::string marker = dir + "/marker-file";
  // Descriptors opened the careless way, as a library might: no close-on-exec.
  int file = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "ls -l /proc/$$/fd"};
  EXPECT_EQ(runToFile(options, dir + "/out"), 0);
  std::string listing = readAll(dir + "/out");
  EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("marker-file"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  ::close(file);
  ::close(sock);
  std::filesystem::remove_all(dir);
}

TEST(Spawn, ArgumentsArriveAsGivenWithoutShell) {
  std::string dir = tempDir();
  platform::SpawnOptions options;
  options.argv = {"printf", "[%s]\\n", "a b; touch " + dir + "/pwned", "$(id)", "`id`", "*"};
  EXPECT_EQ(runToFile(options, dir + "/out"), 0);
  EXPECT_EQ(readAll(dir + "/out"), "[a b; touch " + dir + "/pwned]\n[$(id)]\n[`id`]\n[*]\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  std::filesystem::remove_all(dir);
}

TEST(Spawn, StandardInputAndEnvironment) {
  std::string dir = tempDir();
  ::setenv("ORVANE_TEST_DROPPED", "1", 1);
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "cat; echo \"[$ORVANE_TEST_EXTRA][$ORVANE_TEST_DROPPED]\""};
  options.stdinData = std::string("line one\n");
  options.extraEnv = {"ORVANE_TEST_EXTRA=yes"};
  options.removeEnv = {"ORVANE_TEST_DROPPED"};
  EXPECT_EQ(runToFile(options, dir + "/out"), 0);
  EXPECT_EQ(readAll(dir + "/out"), "line one\n[yes][]\n");
  ::unsetenv("ORVANE_TEST_DROPPED");
  std::filesystem::remove_all(dir);
}

TEST(Spawn, MissingProgramIsAnError) {
  platform::SpawnOptions options;
  options.argv = {"/nonexistent/orvane-no-such-program"};
  std::string error;
  EXPECT_EQ(platform::Spawn(options, &error), -1);
  EXPECT_FALSE(error.empty());
  options.argv.clear();
  EXPECT_EQ(platform::Spawn(options, &error), -1);
}

TEST(Spawn, WaitGivesExitCodeTimeoutAndKill) {
  std::string error;
  platform::SpawnOptions exit3;
  exit3.argv = {"/bin/sh", "-c", "exit 3"};
  platform::Pid pid = platform::Spawn(exit3, &error);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(platform::WaitProcess(pid), 3);

  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  pid = platform::Spawn(sleeper, &error);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(platform::WaitProcess(pid, std::chrono::milliseconds(50)), std::nullopt);
  EXPECT_TRUE(platform::KillProcess(pid, /*graceful=*/true));
  EXPECT_EQ(platform::WaitProcess(pid), 128 + SIGTERM);
}

TEST(Spawn, RunCapturedCollectsOutputAndEndsAChildThatTakesTooLong) {
  platform::SpawnOptions echo;
  echo.argv = {"/bin/sh", "-c", "printf 'one\\ntwo'; exit 4"};
  std::string out, error;
  EXPECT_EQ(platform::RunCaptured(echo, std::chrono::seconds(10), &out, &error), 4);
  EXPECT_EQ(out, "one\ntwo");

  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  out.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::RunCaptured(sleeper, std::chrono::milliseconds(200), &out, &error), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(error.empty());
}

// A child that is not ours can be watched until it ends; an id without a process cannot.
TEST(Spawn, WaitProcessGoneWatchesAnyProcess) {
  EXPECT_FALSE(platform::WaitProcessGone(2147483646));
  std::string error;
  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "0.3"};
  platform::Pid pid = platform::Spawn(sleeper, &error);
  ASSERT_GT(pid, 0);
  std::thread reaper([pid] { platform::WaitProcess(pid); });
  EXPECT_TRUE(platform::WaitProcessGone(pid));
  reaper.join();
}

// An id handed over at start names a process older than the caller: a younger one under that
// id is a reuse, and the process meant counts as gone.
TEST(Spawn, WaitProcessGoneForAnOlderProcessSkipsAYoungerOne) {
  std::string error;
  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a clock tick or more after our start
  platform::Pid pid = platform::Spawn(sleeper, &error);
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::WaitProcessGone(pid, /*startedBeforeUs=*/true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The younger process itself runs on, untouched.
  EXPECT_EQ(platform::WaitProcess(pid, std::chrono::milliseconds(0)), std::nullopt);
  platform::KillProcess(pid, false);
  platform::WaitProcess(pid);
}

// The installer's wait for the program it replaces: gone already, ends within the limit, or still runs.
TEST(Spawn, WaitProcessGoneForHasALimit) {
  EXPECT_EQ(platform::WaitProcessGoneFor(2147483646, std::chrono::milliseconds(100)), platform::GoneWait::kNoProcess);
  struct Case {
    const char* sleep;
    platform::GoneWait want;
  } cases[] = {{"0.2", platform::GoneWait::kEnded}, {"30", platform::GoneWait::kRunning}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sleep);
    std::string error;
    platform::SpawnOptions sleeper;
    sleeper.argv = {"sleep", c.sleep};
    platform::Pid pid = platform::Spawn(sleeper, &error);
    ASSERT_GT(pid, 0);
    std::thread reaper([pid] { platform::WaitProcess(pid); });
    EXPECT_EQ(platform::WaitProcessGoneFor(pid, std::chrono::milliseconds(2000)), c.want);
    if (c.want == platform::GoneWait::kRunning) platform::KillProcess(pid, false);
    reaper.join();
  }
}

}  // namespace
