// What a local program can hold of the real executable's UI server: stalled requests and idle
// connections end at their deadlines, refused or oversized requests are answered without their
// body being read, and a flood of half-open connections leaves the page's own calls answered and
// the process's threads and descriptors where they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app_harness.h"
#include "orvane/server/ui_server.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain client socket on the UI server's port.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }

  // Reads until the server ends the connection or `limit` passes.
  struct Got {
    std::string bytes;
    bool ended = false;
    std::chrono::milliseconds after{};
  };
  Got readToEnd(std::chrono::milliseconds limit) {
    Got g;
    auto start = Clock::now();
    char b[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        g.ended = true;
        break;
      }
      g.bytes.append(b, size_t(n));
    }
    g.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return g;
  }

  // Whether the server has ended the connection (EOF or reset), looking without waiting.
  bool endedByServer() {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
};

uint16_t portOf(const std::string& hostPort) { return uint16_t(std::stoi(hostPort.substr(hostPort.find(':') + 1))); }

int threadsOf(platform::Pid pid) {
  std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
}

int descriptorsOf(platform::Pid pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string bodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

class UiServerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppRun>(world_, std::vector<std::string>{});
    ASSERT_NE(app_->waitAddress(), "");
    token_ = app_->pageToken();
    ASSERT_EQ(token_.size(), 32u);
    port_ = portOf(app_->hostPort);
  }
  void TearDown() override { EXPECT_EQ(app_->terminate(), 0); }

  std::string head(const std::string& method, const std::string& path, const std::string& extra) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + app_->hostPort + "\r\n" + extra;
  }

  World world_;
  std::unique_ptr<AppRun> app_;
  std::string token_;
  uint16_t port_ = 0;
};

TEST_F(UiServerLimits, StalledRequestsAndIdleConnectionsEndAtTheirDeadlines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one second apart
    bool answered;                    // a response comes before the close
  } cases[] = {
      {"nothing sent", {}, false},
      {"half a head", {head("POST", "/bridge/version", "X-OV-Token: " + token_ + "\r\n")}, false},
      {"body short of its length",
       {head("POST", "/bridge/set", "X-OV-Token: " + token_ + "\r\nContent-Length: 100\r\n\r\n[\"k\",")},
       false},
      {"idle after an answered request", {head("GET", "/app.js", "\r\n")}, true},
      {"a slow but whole request",
       {head("POST", "/bridge/version", ""), "X-OV-Token: " + token_ + "\r\n", "Content-Length: 2\r\n\r\n[]"},
       true},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < std::size(cases); ++i) clients.push_back(std::make_unique<RawClient>(port_));
  for (size_t step = 0; step < 3; ++step) {
    for (size_t i = 0; i < std::size(cases); ++i)
      if (step < cases[i].pieces.size()) ASSERT_TRUE(clients[i]->send(cases[i].pieces[step])) << cases[i].name;
    std::this_thread::sleep_for(1s);
  }
  // Counted from the last piece: every connection is closed within the longest deadline.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleDeadline + 5s);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto got = clients[i]->readToEnd(limit);
    EXPECT_TRUE(got.ended) << "still open after " << got.after.count() << " ms";
    EXPECT_EQ(statusLine(got.bytes).rfind("HTTP/1.1 200", 0) == 0, cases[i].answered) << got.bytes.substr(0, 200);
  }
  EXPECT_EQ(app_->bridge("version", "[]", token_).body, "{\"r\":\"1.0.26\"}\n");
}

TEST_F(UiServerLimits, RefusedAndOversizedRequestsAreAnsweredWithoutReadingTheBody) {
  const std::string hundredGb = "Content-Length: 100000000000\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status, body;
  } cases[] = {
      {"no token", head("POST", "/bridge/set", hundredGb), "HTTP/1.1 403 Forbidden", "forbidden"},
      {"wrong token", head("POST", "/bridge/set", "X-OV-Token: " + std::string(32, '0') + "\r\n" + hundredGb),
       "HTTP/1.1 403 Forbidden", "forbidden"},
      {"GET with the token", head("GET", "/bridge/set", "X-OV-Token: " + token_ + "\r\n" + hundredGb),
       "HTTP/1.1 403 Forbidden", "forbidden"},
      {"foreign Host", "POST /bridge/set HTTP/1.1\r\nHost: evil.example\r\nX-OV-Token: " + token_ + "\r\n" + hundredGb,
       "HTTP/1.1 403 Forbidden", "forbidden"},
      // With the token the command runs as for any body past the limit: without arguments.
      {"the token and 100 GB", head("POST", "/bridge/set", "X-OV-Token: " + token_ + "\r\n" + hundredGb),
       "HTTP/1.1 200 OK", "{\"r\":null}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    // The answer comes while not one byte of the body has been sent.
    auto got = client.readToEnd(5s);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(statusLine(got.bytes), c.status);
    EXPECT_EQ(bodyOf(got.bytes), c.body);
    EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos) << got.bytes;
    // A peer that sends its body all the same is cut off after what a socket pair buffers and a
    // little more, nowhere near the announced length.
    size_t sent = 0;
    std::string chunk(65536, 'a');
    while (sent < (size_t(1) << 30) && client.send(chunk)) sent += chunk.size();
    EXPECT_LT(sent, size_t(64) << 20);
  }
  EXPECT_EQ(app_->bridge("get", R"(["k","unset"])", token_).body, "{\"r\":\"unset\"}\n");
}

TEST_F(UiServerLimits, HalfOpenFloodLeavesThePageUsableAndThreadsAndDescriptorsReturn) {
  ASSERT_EQ(app_->get("/").status, 200);
  // The keep-alive connection of that call ends first, so the baseline holds none.
  std::this_thread::sleep_for(kIdleDeadline + 1s);
  const int threads0 = threadsOf(app_->pid), fds0 = descriptorsOf(app_->pid);
  ASSERT_GT(threads0, 0);

  const int kFlood = 1500;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(flood.back()->ok()) << i;
    ASSERT_TRUE(flood.back()->send(head("POST", "/bridge/version", "Content-Le")));
  }

  // The page's calls while the program holds everything it opened.
  for (int i = 0; i < 5; ++i) {
    HttpResponse page = app_->get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(token_), std::string::npos);
    HttpResponse call = app_->bridge("version", "[]", token_);
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.body, "{\"r\":\"1.0.26\"}\n");
  }
  int threadsHeld = threadsOf(app_->pid), fdsHeld = descriptorsOf(app_->pid);
  EXPECT_LE(threadsHeld, threads0 + kMaxConnections + 2);
  EXPECT_LE(fdsHeld, fds0 + kMaxConnections + 2);
  int ended = 0;
  for (auto& c : flood) ended += c->endedByServer();
  EXPECT_GE(ended, kFlood - kMaxConnections);

  // Without closing anything on our side: the server lets the rest go at their deadline.
  EXPECT_TRUE(waitFor([&] { return threadsOf(app_->pid) <= threads0 && descriptorsOf(app_->pid) <= fds0; },
                      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleDeadline + 10s)))
      << "threads " << threadsOf(app_->pid) << " (baseline " << threads0 << "), descriptors "
      << descriptorsOf(app_->pid) << " (baseline " << fds0 << ")";
  ended = 0;
  for (auto& c : flood) ended += c->endedByServer();
  EXPECT_EQ(ended, kFlood);
  std::printf("figures: baseline %d threads %d fds; under the flood %d threads %d fds; after %d threads %d fds\n",
              threads0, fds0, threadsHeld, fdsHeld, threadsOf(app_->pid), descriptorsOf(app_->pid));
}

}  // namespace
}  // namespace orvane::testing
