// The dev build's AmneziaWG values against the test world's server: the configuration text the
// application writes (moved to the devstack's port) brings the real helper's tunnel up through
// the devstack's server to a loopback web server reached by a test-world name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../tessik/proxy/integration/origin.h"
#include "orvane/awg/awg.h"
#include "orvane/settings/settings.h"
#include "support/devstack_process.h"
#include "support/files.h"

extern char** environ;

namespace orvane::awg {
namespace {

std::uint16_t FreeTcpPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(s);
  return ntohs(a.sin_port);
}

bool Listens(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

TEST(AwgTestWorld, TheDevBuildsConfigurationReachesTheDevstacksServer) {
  orvane::testing::DevstackProcess ds;
  ASSERT_TRUE(ds.ok());
  const auto& awg = ds.line()["awg"];
  ASSERT_TRUE(awg.contains("port")) << ds.line().dump();
  EXPECT_EQ(awg["publicKey"].get<std::string>(), settings().awgPublicKey);

  Params p = buildParams();
  p.port = awg["port"].get<std::uint16_t>();
  const std::string uuid = "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01";
  const auto server = ForHost(p.host, p);
  ASSERT_TRUE(server);
  const std::string config = ::testing::TempDir() + "/awg_test_world.uapi";
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << UAPI(*server, uuid, p.host, p.keyPrefix);
  }
  const std::uint16_t socksPort = FreeTcpPort();
  const std::string device = IP(uuid, p.addressPrefix), listen = "127.0.0.1:" + std::to_string(socksPort);
  const char* argv[] = {OVAWG_PROGRAM, "-c", config.c_str(), "-a", device.c_str(), "-l", listen.c_str(), nullptr};
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, OVAWG_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  for (int i = 0; i < 100 && !Listens(socksPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  tessik::testing::Origin origin;
  const std::string body = ::testing::TempDir() + "/awg_test_world.body";
  const std::string cmd = "curl -fsS --max-time 30 --socks5-hostname " + listen + " -o " + body +
                          " http://web.orvane.test:" + std::to_string(origin.port()) + "/hello";
  const int status = std::system(cmd.c_str());
  ::kill(helper, SIGTERM);
  ::waitpid(helper, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  EXPECT_EQ(orvane::testing::ReadWholeFile(body), "hello");
}

}  // namespace
}  // namespace orvane::awg
