// The run mode "--awgtest uuid outPath" through the real executable, against the devstack's check
// pages reached through its AmneziaWG server: the probes through the helper land in the result
// file; every failure lands there too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "../app/app_harness.h"
#include "orvane/awg/awg.h"
#include "support/devstack_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

DevstackProcess& devstack() {
  static DevstackProcess ds;
  return ds;
}

std::vector<std::string> devEnv() {
  DevstackProcess& ds = devstack();
  std::string port = std::to_string(ds.port());
  std::string check = "check.orvane.test:" + port, check2 = "check2.orvane.test:" + port;
  return {"ORVANE_DEV_SERVICE_ORIGIN=" + ds.origin(),
          "ORVANE_DEV_EXTRA_CA_FILE=" + ds.caFile(),
          "ORVANE_DEV_RESOLVE=" + ds.resolve(),
          "ORVANE_DEV_CHECK_HOSTS=" + check + "," + check2 + "," + check + "," + check,
          "ORVANE_DEV_TRACE_HOST=" + check,
          "ORVANE_DEV_IP_ECHO_HOST=ip.orvane.test:" + port,
          "ORVANE_DEV_AWG_PORT=" + std::to_string(ds.awgPort())};
}

bool helperRunning(const std::string& dataDir) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(dataDir + "/" + awg::kHelperFile)) return true;
  }
  return false;
}

unsigned mode(const std::string& path) {
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  return sb.st_mode & 0777;
}

TEST(AwgTestMode, ThreeProbesThroughTheHelperAndNothingLeftRunning) {
  ASSERT_TRUE(devstack().ok());
  World world;
  const std::string outPath = world.root + "/awgtest.txt";
  // A device of the service's, which its AmneziaWG server serves.
  const std::string uuid = LinkUser(devstack().newDeviceLink("lv"));
  ASSERT_FALSE(uuid.empty());
  AppRun run(world, {"--awgtest", uuid, outPath}, devEnv());
  // The result is written before the tunnel is held open; a termination cuts the hold short.
  ASSERT_TRUE(waitFor([&] { return readAll(outPath).find("probe 3:") != std::string::npos; }, 120s))
      << readAll(outPath) << readAll(run.err);
  const std::string text = readAll(outPath);
  EXPECT_TRUE(std::regex_match(text, std::regex("(probe [123]: ok=true code= ip=127\\.0\\.0\\.1[^\n]* ms=[0-9]+\n){3}")))
      << text;
  EXPECT_EQ(mode(outPath), 0600u);
  EXPECT_TRUE(helperRunning(world.dataDir()));
  EXPECT_EQ(run.terminate(), 0);
  EXPECT_EQ(readAll(outPath), text);
  EXPECT_FALSE(helperRunning(world.dataDir()));
  EXPECT_FALSE(fs::exists(world.dataDir() + "/" + awg::kPidFile));
}

TEST(AwgTestMode, FailuresAreWrittenToTheResultFile) {
  ASSERT_TRUE(devstack().ok());
  struct Case {
    const char* name;
    std::string uuid;
    std::vector<std::string> env;
    std::string expected;  // the whole text, or its start when it ends in "…"
    bool holdTestPort = false;
  } cases[] = {
      {"not a UUID", "not-a-uuid", {}, "startAWG error: the user id is not a UUID\n"},
      {"a user id that would rewrite the link", "x@127.0.0.1:1?sni=a&pbk=b#", {},
       "startAWG error: the user id is not a UUID\n"},
      {"no server record", "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", {"ORVANE_DEV_AWG_HOST="},
       "startAWG error: no AmneziaWG server record for \"\"\n"},
      {"a helper that never listens", "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", {"OVAWG_FAULT=never"},
       "startAWG error: awg_start_failed\n"},
      {"the test port taken", "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", {}, "tessik error: …", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    int held = -1;
    if (c.holdTestPort) {
      held = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(10929);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(held, 4), 0);
    }
    const std::string outPath = world.root + "/awgtest.txt";
    std::vector<std::string> env = devEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    AppRun run(world, {"--awgtest", c.uuid, outPath}, env);
    EXPECT_EQ(run.wait(60s), 1) << readAll(run.err);
    if (held >= 0) ::close(held);
    const std::string text = readAll(outPath);
    if (c.expected.size() > 3 && c.expected.substr(c.expected.size() - 3) == "…") {
      EXPECT_EQ(text.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << text;
      EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(mode(outPath), 0600u);
    EXPECT_FALSE(helperRunning(world.dataDir()));
  }
}

}  // namespace
}  // namespace orvane::testing
