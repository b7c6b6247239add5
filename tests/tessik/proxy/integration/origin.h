// A recording HTTP/1.1 origin on 127.0.0.1 for the proxy tests, and a command runner for curl.
// Test code only.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessik::testing {

// A keep-alive origin: "/hello" (length), "/chunked" (chunked), "/echo" (answers a 100 Continue
// to Expect, then the body it got), "/page" (HTML naming kSubresources images, scripts and style
// sheets under "/r/"), anything else a small body. Records every request head and body.
class Origin {
 public:
  static constexpr int kSubresources = 60;
  struct Seen {
    std::string head;  // "METHOD target\n" then "Name: value\n" per header, as received
    std::string body;
    std::string target() const {
      return head.substr(head.find(' ') + 1, head.find('\n') - head.find(' ') - 1);
    }
  };

  Origin() : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Children of the test (curl, the core) must not hold our sockets open.
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~Origin() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const { return connections_; }
  // The targets "/page" names, in page order: style sheets, images, scripts.
  static std::vector<std::string> subresources() {
    std::vector<std::string> out;
    for (int i = 0; i < kSubresources / 3; ++i) out.push_back("/r/s" + std::to_string(i) + ".css");
    for (int i = 0; i < kSubresources / 3; ++i) out.push_back("/r/i" + std::to_string(i) + ".svg");
    for (int i = 0; i < kSubresources - 2 * (kSubresources / 3); ++i)
      out.push_back("/r/j" + std::to_string(i) + ".js");
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) break;
      ++connections_;
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
      std::lock_guard lock(mu_);
      fds_.push_back(s.native_handle());
      workers_.emplace_back([this, s = std::move(s)]() mutable {
        int fd = s.native_handle();
        serve(s);
        std::lock_guard lock(mu_);
        // Forgotten before the socket closes, so the destructor never shuts down a reused number.
        std::erase(fds_, fd);
      });
    }
  }

  static std::string page() {
    std::string head, body;
    for (const auto& t : subresources()) {
      if (endsWith(t, ".css")) head += "<link rel=\"stylesheet\" href=\"" + t + "\">\n";
      if (endsWith(t, ".svg")) body += "<img src=\"" + t + "\">\n";
      if (endsWith(t, ".js")) body += "<script src=\"" + t + "\"></script>\n";
    }
    return "<!doctype html><html><head><title>many</title>\n" + head + "</head><body>\n" + body +
           "<p id=\"done\">loaded</p></body></html>\n";
  }
  static std::string answer(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  static bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }

  void serve(boost::asio::ip::tcp::socket& s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(1 << 24);
      boost::system::error_code ec;
      http::read_header(s, buffer, p, ec);
      if (ec) return;
      std::string head = std::string(p.get().method_string()) + " " + std::string(p.get().target()) + "\n";
      for (const auto& f : p.get())
        head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      if (p.get()[http::field::expect] == "100-continue") {
        boost::asio::write(s, boost::asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      http::read(s, buffer, p, ec);
      if (ec) return;
      std::string target(p.get().target());
      std::string body = p.get().body();
      {
        std::lock_guard lock(mu_);
        seen_.push_back({head, body});
      }
      std::string out;
      if (target == "/chunked") {
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n3\r\ned!\r\n0\r\n\r\n";
      } else if (target == "/echo") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      } else if (target == "/page") {
        out = answer("text/html", page());
      } else if (endsWith(target, ".css")) {
        out = answer("text/css", "p{margin:0}\n");
      } else if (endsWith(target, ".js")) {
        out = answer("text/javascript", "window.n=(window.n||0)+1;\n");
      } else if (endsWith(target, ".svg")) {
        out = answer("image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>");
      } else {
        out =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, X-Origin-Hop\r\nX-Origin-Hop: "
            "1\r\n\r\nhello";
      }
      boost::asio::write(s, boost::asio::buffer(out), ec);
      if (ec || !p.get().keep_alive()) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<int> fds_;
};

struct Cmd {
  int status = -1;
  std::string out;
};
// Runs a command line of our own through the shell, capturing standard output.
inline Cmd RunCmd(const std::string& cmd) {
  Cmd r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  r.status = pclose(f);
  return r;
}

}  // namespace tessik::testing
