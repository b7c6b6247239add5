// The three HTTP clients: which proxy each takes, what it sends, and the header time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/http_clients.h"

namespace orvane {
namespace {

// A loopback HTTP/1.1 peer that records each request's head and body and answers with a fixed
// response, or never answers.
class FakePeer {
 public:
  FakePeer(std::string response, bool silent = false) : response_(std::move(response)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakePeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        size_t end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t length = 0;
          size_t at = in.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
          need = end + 4 + length;
        }
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(in);
      }
      if (silent_) {
        // Hold the connection open without a word until the client gives up.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string response_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nConnection: close\r\n\r\nhello";

class HttpClients : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    setCoreRunningProbe(nullptr);
  }
};

TEST_F(HttpClients, SendsTheRequestAndReturnsStatusHeadersBody) {
  FakePeer origin(kOk);
  HttpRequest req;
  req.method = "POST";
  req.url = origin.url("/api/user/login");
  req.headers = {{"Content-Type", "application/json"}, {"Cookie", "orvane_user_session=s"}};
  req.body = R"({"email":"a@b"})";
  HttpResponse res = updClient().Do(req);
  ASSERT_EQ(res.error, "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  int cookies = 0;
  for (const auto& [name, value] : res.headers) cookies += name == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("POST /api/user/login HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("Cookie: orvane_user_session=s\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("\r\n\r\n{\"email\":\"a@b\"}"), std::string::npos);
}

TEST_F(HttpClients, ProxyChoices) {
  FakePeer origin(kOk);
  FakePeer envProxy(kOk);
  FakePeer localProxy(kOk);
  HttpClient::SetLocalProxyForTest(localProxy.url(""));
  ::setenv("http_proxy", envProxy.url("").c_str(), 1);

  // client follows the environment: a name that never resolves still reaches the proxy.
  EXPECT_EQ(client().Do({"GET", "http://orvane-origin.invalid/a", {}, {}, {}}).status, 200);
  // vpnClient always takes the local proxy, whatever the environment says.
  EXPECT_EQ(vpnClient().Do({"GET", "http://orvane-origin.invalid/b", {}, {}, {}}).status, 200);
  // updClient goes straight to the origin while the core is not running, ignoring the environment...
  EXPECT_EQ(updClient().Do({"GET", origin.url("/c"), {}, {}, {}}).status, 200);
  // ...and through the local proxy while it runs, decided anew for each request.
  setCoreRunningProbe([] { return true; });
  EXPECT_EQ(updClient().Do({"GET", "http://orvane-origin.invalid/d", {}, {}, {}}).status, 200);
  setCoreRunningProbe(nullptr);

  auto env = envProxy.requests(), local = localProxy.requests(), direct = origin.requests();
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].rfind("GET http://orvane-origin.invalid/a HTTP/1.1", 0), 0u);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].rfind("GET http://orvane-origin.invalid/b HTTP/1.1", 0), 0u);
  EXPECT_EQ(local[1].rfind("GET http://orvane-origin.invalid/d HTTP/1.1", 0), 0u);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].rfind("GET /c HTTP/1.1", 0), 0u);
  ::unsetenv("http_proxy");
}

TEST_F(HttpClients, GivesUpWhenHeadersDoNotComeInTime) {
  FakePeer silent("", /*silent=*/true);
  HttpClient quick({ProxyChoice::kLocalWhenCoreUp, std::chrono::seconds(20), std::chrono::milliseconds(300), {}, {}});
  auto start = std::chrono::steady_clock::now();
  HttpResponse res = quick.Do({"GET", silent.url("/update.json"), {}, {}, {}});
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(res.timedOut);
  EXPECT_FALSE(res.error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClients, ConnectionFailureIsAnErrorValue) {
  int port;
  {
    FakePeer gone(kOk);
    port = gone.port();
  }
  HttpResponse res = updClient().Do({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, {}});
  EXPECT_EQ(res.status, 0);
  EXPECT_FALSE(res.error.empty());
}

}  // namespace
}  // namespace orvane
