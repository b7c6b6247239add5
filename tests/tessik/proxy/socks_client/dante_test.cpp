// The SOCKS outbound against a SOCKS5 server that is not ours: Debian's Dante (danted), started
// by the test on loopback with a configuration of its own. A front core (the tessik tool) sends
// everything to it; curl and a SOCKS5 UDP client go through the front core, and Dante's log shows
// that it carried them.
//
// Dante checks user names and passwords only against system accounts (or PAM), which a test
// cannot make without changing the machine, so only the method without authentication is run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "../exits/udp_world.h"
#include "../integration/origin.h"
#include "../udp_associate/socks5_udp_client.h"
#include "support/child_stop.h"
#include "support/failing_peers.h"
#include "support/files.h"
#include "support/tessik_process.h"

extern char** environ;

namespace tessik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;

// Debian installs the server as danted; upstream builds call it sockd.
std::optional<std::string> danteExecutable() {
  for (const char* p : {"/usr/sbin/danted", "/usr/sbin/sockd", "/usr/local/sbin/sockd"})
    if (::access(p, X_OK) == 0) return p;
  return std::nullopt;
}

// Starts `args` with its output appended to the file `out`; its id, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Dante on 127.0.0.1 at a free port, its configuration, pid file and log in a folder of its own.
// Run by root, it does its work as "nobody".
class Dante {
 public:
  explicit Dante(const std::string& exe) : exe_(exe) {
    std::string tmpl = (fs::temp_directory_path() / "dante-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    port_ = orvane::testing::closedPort();
    std::string conf = "logoutput: " + log() + "\n" +
                       "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n" +
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n";
    if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    // One item per line: Dante's parser takes no second keyword after a command list.
    conf +=
        "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n}\n"
        "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect udpassociate udpreply\n"
        "  log: connect\n}\n"
        "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n";
    std::ofstream(config()) << conf;
    if (::geteuid() == 0) fs::permissions(dir_, fs::perms::all);  // the log, written by "nobody"
  }
  ~Dante() {
    if (pid_ > 0) orvane::testing::StopChild(pid_, 5s);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The server's own check of the configuration (-V); what it said when it refuses.
  std::optional<std::string> checkConfig() const {
    pid_t pid = spawn({exe_, "-V", "-f", config()}, dir_ + "/stderr");
    int status = -1;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return "cannot run " + exe_;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "configuration refused: " + logText();
  }

  // Starts it (one process, in the foreground) and waits until its port answers.
  bool start() {
    pid_ = spawn({exe_, "-f", config(), "-p", dir_ + "/danted.pid", "-N", "1"}, dir_ + "/stderr");
    if (pid_ <= 0) return false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
      if (!ec) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  uint16_t port() const { return port_; }
  std::string logText() const { return ReadWholeFile(log()) + ReadWholeFile(dir_ + "/stderr"); }
  // Polls the log until it holds `part`.
  bool logged(const std::string& part, std::chrono::milliseconds limit) const {
    for (auto deadline = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
      if (logText().find(part) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

 private:
  std::string config() const { return dir_ + "/danted.conf"; }
  std::string log() const { return dir_ + "/danted.log"; }

  std::string exe_, dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

std::string frontConfig(uint16_t upstreamPort) {
  return R"({
  "log": {"loglevel": "info"},
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks",
     "settings": {"auth": "noauth", "udp": true}}
  ],
  "outbounds": [
    {"tag": "dante", "protocol": "socks",
     "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
         std::to_string(upstreamPort) + R"(}]}}
  ]
})";
}

int curl(const std::string& args, std::string& out) {
  std::string file = ::testing::TempDir() + "/dante_curl_out";
  int status = std::system(("curl -sS --max-time 20 -o " + file + " " + args + " 2>" + file + ".err").c_str());
  out = ReadWholeFile(file) + ReadWholeFile(file + ".err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ThroughDante : ::testing::Test {
  std::optional<Dante> dante;
  std::optional<TessikProcess> front;

  void SetUp() override {
    auto exe = danteExecutable();
    if (!exe) GTEST_SKIP() << "Dante (Debian package dante-server) is not installed";
    dante.emplace(*exe);
    auto refused = dante->checkConfig();
    ASSERT_FALSE(refused) << *refused;
    ASSERT_TRUE(dante->start()) << dante->logText();
    front.emplace(frontConfig(dante->port()));
    ASSERT_TRUE(front->ok()) << front->err() << front->out();
  }
  std::string socks() const { return "127.0.0.1:" + std::to_string(front->port("socks-in")); }
};

TEST_F(ThroughDante, ConnectCarriesTheBytesBothWays) {
  Origin origin;
  const std::string target = "http://127.0.0.1:" + std::to_string(origin.port());
  std::string out;
  EXPECT_EQ(curl("--socks5 " + socks() + " " + target + "/hello", out), 0) << out << front->out();
  EXPECT_EQ(out, "hello");

  // More than one buffer each way, every byte value.
  std::string body;
  for (int i = 0; i < 300000; ++i) body.push_back(char(i * 131 % 256));
  std::string file = ::testing::TempDir() + "/dante_body";
  std::ofstream(file, std::ios::binary) << body;
  EXPECT_EQ(curl("--socks5 " + socks() + " --data-binary @" + file + " " + target + "/echo", out), 0)
      << front->out();
  EXPECT_TRUE(out == body) << out.size() << " bytes back of " << body.size();

  EXPECT_TRUE(dante->logged("tcp/connect", 5s)) << dante->logText();
  EXPECT_TRUE(front->waitForOutput("tunneling request to tcp:127.0.0.1:" + std::to_string(origin.port()), 5s))
      << front->out();
}

TEST_F(ThroughDante, UdpRepliesComeBackFromTheirSenders) {
  boost::asio::io_context io;
  UdpEcho echo(io, "127.0.0.1");
  UdpEcho second(io, "127.0.0.1");
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  Socks5UdpClient client(front->port("socks-in"));
  ASSERT_TRUE(client.Associate()) << client.error;
  for (int round = 0; round < 3; ++round) {
    for (UdpEcho* peer : {&echo, &second}) {
      SCOPED_TRACE(round);
      const std::string payload = "ping " + std::to_string(round) + " to " + std::to_string(peer->Port());
      client.Send("127.0.0.1", peer->Port(), payload);
      auto reply = client.Receive();
      ASSERT_TRUE(reply) << client.error << front->out() << dante->logText();
      EXPECT_EQ(reply->source, "127.0.0.1:" + std::to_string(peer->Port()));
      EXPECT_EQ(reply->payload, "reply:" + payload);
    }
  }
  EXPECT_TRUE(dante->logged("udp/udpassociate", 5s)) << dante->logText();
  client.EndAssociation();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tessik::testing
