// The dev build's AmneziaWG values against the test world's server: the configuration text the
// application writes (moved to the devstack's port) brings the real helper's tunnel up through
// the devstack's server to a loopback web server reached by a test-world name, for the devices
// the service registered only.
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
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "../../tessik/proxy/integration/origin.h"
#include "orvane/awg/awg.h"
#include "orvane/settings/settings.h"
#include "support/devstack_process.h"
#include "support/files.h"
#include "support/https_fetch.h"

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

// The real helper for one user id, with the configuration text the application writes (moved to
// the devstack's port) and SOCKS5 on a free loopback port; ended with the object.
class Helper {
 public:
  Helper(const Params& p, const Server& server, const std::string& uuid, const std::string& dir) {
    config_ = dir + "/awg_test_world_" + std::to_string(++serial_) + ".uapi";
    std::ofstream(config_, std::ios::binary | std::ios::trunc) << UAPI(server, uuid, p.host, p.keyPrefix);
    const std::uint16_t port = FreeTcpPort();
    const std::string device = IP(uuid, p.addressPrefix);
    listen_ = "127.0.0.1:" + std::to_string(port);
    const char* argv[] = {OVAWG_PROGRAM, "-c", config_.c_str(), "-a", device.c_str(), "-l", listen_.c_str(), nullptr};
    if (::posix_spawn(&pid_, OVAWG_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !Listens(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Fetches the origin's page by a test-world name through the tunnel; the body, or none.
  std::optional<std::string> Fetch(std::uint16_t originPort, int seconds) const {
    const std::string body = config_ + ".body";
    ::unlink(body.c_str());
    const std::string cmd = "curl -fsS --max-time " + std::to_string(seconds) + " --socks5-hostname " + listen_ +
                            " -o " + body + " http://web.orvane.test:" + std::to_string(originPort) +
                            "/hello 2>/dev/null";
    const int status = std::system(cmd.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return orvane::testing::ReadWholeFile(body);
  }

 private:
  static inline int serial_ = 0;
  pid_t pid_ = -1;
  std::string config_, listen_;
};

// The devstack server's counters.
nlohmann::json Counts(const orvane::testing::DevstackProcess& ds) {
  auto r = orvane::testing::fetch("GET", ds.origin() + "/__devstack/awg", "",
                                  orvane::testing::trusting(ds.caFile(), ds.resolve()));
  return nlohmann::json::parse(r.body, nullptr, false);
}

// The server carries the devices the service lets in, counting their bytes; a device it does not
// know is never answered, and a device whose user the service stops is dropped mid-session.
TEST(AwgTestWorld, TheDevBuildsConfigurationReachesTheDevstacksServerForItsDevicesOnly) {
  orvane::testing::DevstackProcess ds;
  ASSERT_TRUE(ds.ok());
  const auto& awg = ds.line()["awg"];
  ASSERT_TRUE(awg.contains("port")) << ds.line().dump();
  EXPECT_EQ(awg["publicKey"].get<std::string>(), settings().awgPublicKey);

  Params p = buildParams();
  p.port = awg["port"].get<std::uint16_t>();
  const auto server = ForHost(p.host, p);
  ASSERT_TRUE(server);
  const std::string email = "world-" + std::to_string(::getpid()) + "@orvane.test";
  const std::string uuid = orvane::testing::LinkUser(ds.newDeviceLink("lv", email));
  ASSERT_FALSE(uuid.empty());
  tessik::testing::Origin origin;

  Helper served(p, *server, uuid, ::testing::TempDir());
  nlohmann::json before = Counts(ds);
  EXPECT_EQ(served.Fetch(origin.port(), 30).value_or("(failed)"), "hello");
  nlohmann::json after = Counts(ds);
  EXPECT_GE(after.value("handshakes", 0), before.value("handshakes", 0) + 1) << after.dump();
  // The page and the packets' headers went through the server both ways.
  EXPECT_GT(after.value("toDevices", 0), before.value("toDevices", 0)) << after.dump();
  EXPECT_GT(after.value("fromDevices", 0), before.value("fromDevices", 0)) << after.dump();

  {
    // A user id the service never gave out: its initiations are counted and never answered.
    Helper stranger(p, *server, "4b1d9c1e-0000-4000-8000-00000000dead", ::testing::TempDir());
    EXPECT_FALSE(stranger.Fetch(origin.port(), 8));
    EXPECT_GT(Counts(ds).value("refused", 0), after.value("refused", 0)) << Counts(ds).dump();
  }

  // The service stops the user: the running session carries nothing more.
  auto stop = orvane::testing::fetch("POST", ds.origin() + "/__devstack/users",
                                     nlohmann::json{{"email", email}, {"active", false}}.dump(),
                                     orvane::testing::trusting(ds.caFile(), ds.resolve()));
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_FALSE(served.Fetch(origin.port(), 8));
}

}  // namespace
}  // namespace orvane::awg
