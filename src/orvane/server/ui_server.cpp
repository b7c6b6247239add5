// The server on blocking Beast reads and writes: small, and a slow request holds only its own thread.
#include "orvane/server/ui_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace orvane {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of the target, percent-decoded; false when an escape is malformed.
bool decodePath(std::string_view target, std::string* out) {
  target = target.substr(0, target.find_first_of("?#"));
  out->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      *out += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

class BeastUiServer : public UiServer {
 public:
  BeastUiServer() : acceptor_(io_) {}

  bool open(std::string* error) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    return true;
  }

  ~BeastUiServer() override {
    Stop(std::chrono::seconds(5));
    if (acceptThread_.joinable()) acceptThread_.join();
  }

  uint16_t port() const override { return port_; }
  std::string hostPort() const override { return "127.0.0.1:" + std::to_string(port_); }

  void Serve(UiHandler handler) override {
    handler_ = std::move(handler);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  bool Stop(std::chrono::milliseconds wait) override {
    {
      std::lock_guard lk(mu_);
      if (!stopping_) {
        stopping_ = true;
        // shutdown() wakes the blocked accept and reads; closing under them would race.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      }
    }
    if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, wait, [this] { return active_ == 0; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      std::lock_guard lk(mu_);
      if (stopping_) return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      ++active_;
      open_.insert(sock.native_handle());
      std::thread([this, s = std::move(sock)]() mutable { session(std::move(s)); }).detach();
    }
  }

  void finish(tcp::socket& sock) {
    boost::system::error_code ec;
    std::lock_guard lk(mu_);
    open_.erase(sock.native_handle());
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (--active_ == 0) idle_.notify_all();
  }

  void session(tcp::socket sock) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(boost::none);
      http::read_header(sock, buffer, parser, ec);
      if (ec) break;
      auto& head = parser.get();
      bool keepAlive = head.keep_alive();

      // Requests must name our own address: a page of some other site whose name a rebinding
      // resolver points at 127.0.0.1 sends its own name here, and must not read the token.
      if (head[http::field::host] != hostPort()) {
        write(sock, head.version(), forbidden(), false, head.method() == http::verb::head);
        break;
      }

      UiRequest req;
      req.method = std::string(head.method_string());
      req.token = std::string(head["X-OV-Token"]);
      bool pathOk = decodePath(head.target(), &req.path);
      if (!readBody(sock, buffer, parser, &req)) break;

      UiResponse res;
      if (!pathOk) {
        res = makeResponse(400, "text/plain; charset=utf-8", "bad request");
      } else {
        res = handler_(req);
      }
      if (!write(sock, head.version(), res, keepAlive, head.method() == http::verb::head) || !keepAlive) break;
    }
    finish(sock);
  }

  // Reads the whole body, keeping the first kMaxBodyBytes; false when the connection failed.
  static bool readBody(tcp::socket& sock, boost::beast::flat_buffer& buffer,
                       http::request_parser<http::buffer_body>& parser, UiRequest* req) {
    char chunk[16384];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      boost::system::error_code ec;
      http::read(sock, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      size_t n = sizeof chunk - parser.get().body().size;
      size_t room = kMaxBodyBytes - req->body.size();
      if (n > room) req->bodyTruncated = true;
      req->body.append(chunk, std::min(n, room));
    }
    return true;
  }

  static bool write(tcp::socket& sock, unsigned version, const UiResponse& r, bool keepAlive, bool headOnly) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type, r.contentType);
    for (const auto& [name, value] : r.headers) res.set(name, value);
    res.body() = r.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (headOnly) res.body().clear();
    boost::system::error_code ec;
    if (headOnly) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(sock, sr, ec);
    } else {
      http::write(sock, res, ec);
    }
    return !ec;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  UiHandler handler_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> open_;
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace

UiResponse makeResponse(int status, std::string contentType, std::string body) {
  UiResponse r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

UiResponse forbidden() { return makeResponse(403, "text/plain; charset=utf-8", "forbidden"); }

std::unique_ptr<UiServer> UiServer::Listen(std::string* error) {
  auto server = std::make_unique<BeastUiServer>();
  if (!server->open(error)) return nullptr;
  return server;
}

}  // namespace orvane
