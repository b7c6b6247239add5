// The helper process in this process, with the helper the build carries and the devstack's
// AmneziaWG server at the far end of its tunnel: its files, its readiness (late, never, dying, a
// port held by another program, played through the development build's fault switch), the end
// of stray helpers by the pid file only, and the generated core configuration carrying TCP and
// UDP through it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../tessik/proxy/exits/udp_world.h"
#include "../../tessik/proxy/integration/origin.h"
#include "../../tessik/proxy/udp_associate/socks5_udp_client.h"
#include "orvane/awg/awg.h"
#include "orvane/awg/helper.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"
#include "orvane/xcfg/config_builder.h"
#include "platform/process.h"
#include "support/devstack_process.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace orvane::awg {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ReadWholeFile;
namespace fs = std::filesystem;

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Processes whose program is the given file, found through /proc.
int running(const std::string& program) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(program)) ++n;
  }
  return n;
}

int curl(const std::string& args, std::string& out) {
  std::string file = ::testing::TempDir() + "/awg_curl_out";
  int status = std::system(("curl -fsS --max-time 20 -o " + file + " " + args + " 2>" + file + ".err").c_str());
  out = ReadWholeFile(file) + ReadWholeFile(file + ".err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test world whose AmneziaWG server the helper's tunnel reaches; the dev settings point at
// its port before they are first read.
orvane::testing::DevstackProcess& devstack() {
  static orvane::testing::DevstackProcess ds;
  static const bool pointed = ::setenv("ORVANE_DEV_AWG_PORT", std::to_string(ds.awgPort()).c_str(), 1) == 0;
  (void)pointed;
  return ds;
}

// The user id of a device the devstack's service registered, which its AmneziaWG server serves.
const std::string& deviceUuid() {
  static const std::string uuid = orvane::testing::LinkUser(devstack().newDeviceLink("lv"));
  return uuid;
}

class AwgHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devstack().ok());
    ASSERT_GT(devstack().awgPort(), 0);
    ASSERT_FALSE(deviceUuid().empty());
    char tmpl[] = "/tmp/orvane-awg-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dataDir = fs::canonical(root_).string() + "/Orvane";
    fs::create_directories(dataDir);
    server_ = *ForHost(settings().awgHost);
    ::unsetenv("OVAWG_FAULT");
  }
  void TearDown() override {
    stopAWG();
    ::unsetenv("OVAWG_FAULT");
    fs::remove_all(root_);
  }
  std::optional<std::string> start() { return startAWG(server_, deviceUuid(), settings().awgHost); }
  std::string file(const char* name) const { return dataDir + "/" + name; }
  static unsigned mode(const std::string& path) {
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    return sb.st_mode & 0777;
  }
  static ino_t inode(const std::string& path) {
    struct stat sb {};
    ::stat(path.c_str(), &sb);
    return sb.st_ino;
  }

  std::string root_;
  Server server_;
};

TEST_F(AwgHelper, StartsReadyWithItsFilesAndStopsForGood) {
  ASSERT_FALSE(answers(kHelperPort)) << "something else listens on the helper's port";
  auto err = start();
  ASSERT_FALSE(err) << *err;
  const int pid = helperPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(answers(kHelperPort));

  std::span<const uint8_t> exe = awgExe();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(ReadWholeFile(file(kHelperFile)), std::string(reinterpret_cast<const char*>(exe.data()), exe.size()));
  EXPECT_EQ(mode(file(kHelperFile)), 0700u);
  EXPECT_EQ(ReadWholeFile(file(kConfigFile)), UAPI(server_, deviceUuid(), settings().awgHost));
  EXPECT_EQ(mode(file(kConfigFile)), 0600u);
  EXPECT_EQ(ReadWholeFile(file(kPidFile)), std::to_string(pid));
  EXPECT_EQ(running(file(kHelperFile)), 1);

  // The port is the helper's SOCKS5 server, carrying a connection to a loopback origin.
  tessik::testing::Origin origin;
  std::string out;
  EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:10818 http://localhost:" + std::to_string(origin.port()) + "/hello", out),
            0)
      << out;
  EXPECT_EQ(out, "hello");

  // An identical helper file is left alone; a different one is written anew.
  const ino_t before = inode(file(kHelperFile));
  err = start();
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(inode(file(kHelperFile)), before);
  EXPECT_EQ(running(file(kHelperFile)), 1) << "the earlier helper was not stopped";
  stopAWG();
  std::ofstream(file(kHelperFile), std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  err = start();
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(ReadWholeFile(file(kHelperFile)).size(), exe.size());

  stopAWG();
  EXPECT_EQ(helperPid(), 0);
  EXPECT_FALSE(answers(kHelperPort));
  EXPECT_FALSE(fs::exists(file(kPidFile)));
  EXPECT_EQ(running(file(kHelperFile)), 0);
}

TEST_F(AwgHelper, ReadinessIsOurOwnHelpersOnly) {
  struct Case {
    const char* name;
    const char* fault;
    bool ready;
    std::chrono::seconds within;
  } cases[] = {
      {"listens late", "late=1500", true, 10s},
      {"never listens", "never", false, 30s},
      {"ends before it listens", "exit=0", false, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("OVAWG_FAULT", c.fault, 1);
    auto began = std::chrono::steady_clock::now();
    auto err = start();
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.within);
    EXPECT_EQ(!err, c.ready) << err.value_or("");
    if (!c.ready) {
      EXPECT_EQ(err.value_or(""), kStartFailed);
      EXPECT_EQ(helperPid(), 0);
      EXPECT_EQ(running(file(kHelperFile)), 0) << "the helper that failed was left running";
      EXPECT_FALSE(fs::exists(file(kPidFile)));
    }
    stopAWG();
  }

  // A port that answers before the start is another program's: no helper is started.
  ::unsetenv("OVAWG_FAULT");
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kHelperPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  auto err = start();
  ::close(held);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("taken by another program"), std::string::npos) << *err;
  EXPECT_EQ(helperPid(), 0);
  EXPECT_EQ(running(file(kHelperFile)), 0);
}

TEST_F(AwgHelper, AStrayIsEndedOnlyWhenThePidFileNamesOurHelper) {
  // The files of an earlier run.
  ASSERT_FALSE(start());
  stopAWG();
  const std::string config = file(kConfigFile);
  auto spawn = [](std::vector<std::string> argv) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    std::string error;
    return platform::Spawn(o, &error);
  };
  auto helperArgs = [&](const std::string& program) {
    return std::vector<std::string>{program, "-c", config, "-a", "10.66.1.3", "-l", "127.0.0.1:10818"};
  };
  // A copy of the helper elsewhere is not ours, though its bytes are the same.
  const std::string elsewhere = root_ + "/ovawg.exe";
  fs::copy_file(file(kHelperFile), elsewhere);

  struct Case {
    const char* name;
    std::vector<std::string> argv;  // the process the pid file names
    bool ended;
  } cases[] = {
      {"our helper, left running", helperArgs(file(kHelperFile)), true},
      {"another program under that id", {"/bin/sleep", "30"}, false},
      {"a copy of the helper in another folder", helperArgs(elsewhere), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Pid pid = spawn(c.argv);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(writeFileAtomic(file(kPidFile), std::to_string(pid)));
    auto err = start();
    auto code = platform::WaitProcess(pid, 2s);
    if (c.ended) {
      EXPECT_FALSE(err) << err.value_or("");
      EXPECT_EQ(code, 128 + SIGKILL);
    } else {
      EXPECT_FALSE(code) << "a process that is not our helper was ended";
      platform::KillProcess(pid, false);
      platform::WaitProcess(pid);
    }
    stopAWG();
  }
  // A pid file that names nothing sensible is dropped.
  for (const char* text : {"", "abc", "1", "-5", "99999999999"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(writeFileAtomic(file(kPidFile), text));
    auto err = start();
    EXPECT_FALSE(err) << err.value_or("");
    stopAWG();
  }
}

// The core configuration generated for the AmneziaWG server: every connection the "proxy"
// outbound takes goes to the helper's SOCKS5 port, and nowhere once the helper is gone.
TEST_F(AwgHelper, TheGeneratedConfigurationCarriesTcpAndUdpThroughTheHelper) {
  ASSERT_FALSE(start());
  const std::string link = "vless://" + deviceUuid() + "@" + settings().awgHost +
                           ":443?security=reality&sni=www.orvane.test&pbk=AAAA&sid=00#AT";
  xcfg::BuildResult built = xcfg::Build(link, true, 10808, 10809);
  ASSERT_FALSE(built.error);
  ViaResult via = viaAWG(built.document);
  ASSERT_FALSE(via.error);
  // The listeners on ports the system picks, so the test needs no fixed ones.
  auto doc = nlohmann::json::parse(xcfg::withStats(via.document));
  for (auto& in : doc["inbounds"]) in["port"] = "0";
  orvane::testing::TessikProcess core(doc.dump());
  ASSERT_TRUE(core.ok()) << core.err() << core.out();

  // Names reach the helper (loopback addresses would go direct by the routing rules).
  tessik::testing::Origin origin;
  const std::string target = "http://localhost:" + std::to_string(origin.port()) + "/hello";
  const std::string http = "-x http://127.0.0.1:" + std::to_string(core.port("http-in")) + " ";
  std::string out;
  EXPECT_EQ(curl(http + target, out), 0) << out << core.out();
  EXPECT_EQ(out, "hello");

  boost::asio::io_context io;
  tessik::testing::UdpEcho echo(io, "127.0.0.1");
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    tessik::testing::Socks5UdpClient client(core.port("socks-in"));
    ASSERT_TRUE(client.Associate()) << client.error;
    client.Send("localhost", echo.Port(), "ping");
    auto reply = client.Receive();
    ASSERT_TRUE(reply) << client.error << core.out();
    EXPECT_EQ(reply->payload, "reply:ping");
    client.EndAssociation();
  }
  work.reset();
  io.stop();
  runner.join();

  stopAWG();
  EXPECT_NE(curl(http + target, out), 0) << "reached the origin without the helper: " << out << core.out();
  core.stop();
  auto stats = core.stats();
  EXPECT_GT(stats["outbound>>>proxy>>>traffic>>>downlink"], 0) << core.out();
}

}  // namespace
}  // namespace orvane::awg
