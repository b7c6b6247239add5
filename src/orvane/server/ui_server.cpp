// The server on blocking Beast reads and writes: small, and a slow request holds only its own thread.
#include "orvane/server/ui_server.h"

#ifdef _WIN32
#include <winsock2.h>
#define SHUT_RDWR SD_BOTH
#else
#include <sys/socket.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <optional>
#include <tuple>
#include <thread>

namespace orvane {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Fd = tcp::socket::native_handle_type;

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
#ifdef _WIN32
    // Without exclusive use another program could bind the same port and take the page's
    // requests (and its token) on Windows.
    if (!ec) acceptor_.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#endif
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
    if (reaperThread_.joinable()) reaperThread_.join();
  }

  uint16_t port() const override { return port_; }
  std::string hostPort() const override { return "127.0.0.1:" + std::to_string(port_); }

  void Serve(UiHandler handler, UiGate gate) override {
    handler_ = std::move(handler);
    gate_ = std::move(gate);
    reaperThread_ = std::thread([this] { reapLoop(); });
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  bool Stop(std::chrono::milliseconds wait) override {
    {
      std::lock_guard lk(mu_);
      if (!stopping_) {
        stopping_ = true;
        // shutdown() wakes the blocked accept and reads; closing under them would race.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        for (auto& [fd, c] : conns_) cut(fd, c);
      }
    }
#ifdef _WIN32
    // Winsock does not wake a blocked accept on shutdown; a connection of our own does.
    {
      boost::system::error_code ec;
      asio::io_context io;
      tcp::socket wake(io);
      wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
    }
#endif
    reaperWake_.notify_all();
    auto self = std::this_thread::get_id();
    if (acceptThread_.joinable() && acceptThread_.get_id() != self) acceptThread_.join();
    if (reaperThread_.joinable() && reaperThread_.get_id() != self) reaperThread_.join();
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, wait, [this] { return conns_.empty(); });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Where a connection is; each phase but Handling has its own deadline.
  enum class Phase { Idle, Reading, Handling, Writing, Draining };

  struct Conn {
    Phase phase = Phase::Idle;
    Clock::time_point since;
    std::optional<Clock::time_point> deadline;
    bool served = false;  // has answered a request
    bool cut = false;     // its socket is shut down: deadline passed, evicted or stopping
  };

  // A peer that sent more than we read gets up to this long, and this many bytes, to see our
  // answer before the close (closing over unread bytes would reset the connection under it).
  static constexpr std::chrono::seconds kDrainDeadline{2};
  static constexpr size_t kDrainBytes = 4 * kMaxBodyBytes;

  static std::optional<Clock::duration> limitOf(Phase p) {
    switch (p) {
      case Phase::Idle: return kIdleDeadline;
      case Phase::Reading: return kRequestDeadline;
      case Phase::Writing: return kWriteDeadline;
      case Phase::Draining: return kDrainDeadline;
      case Phase::Handling: return std::nullopt;
    }
    return std::nullopt;
  }

  // Callers hold mu_.
  static void cut(Fd fd, Conn& c) {
    if (c.cut) return;
    c.cut = true;
    ::shutdown(fd, SHUT_RDWR);
  }

  // Moves a connection into a phase; false when it has been cut and must end.
  bool enter(Fd fd, Phase p, bool served = false) {
    std::lock_guard lk(mu_);
    Conn& c = conns_.at(fd);
    if (c.cut) return false;
    c.phase = p;
    c.since = Clock::now();
    auto limit = limitOf(p);
    c.deadline = limit ? std::optional(c.since + *limit) : std::nullopt;
    c.served = c.served || served;
    reaperWake_.notify_all();
    return true;
  }

  // One thread cuts every connection whose deadline has passed.
  void reapLoop() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& [fd, c] : conns_) {
        if (c.cut || !c.deadline) continue;
        if (*c.deadline <= now) {
          cut(fd, c);
        } else if (!next || *c.deadline < *next) {
          next = c.deadline;
        }
      }
      if (next) {
        reaperWake_.wait_until(lk, *next);
      } else {
        reaperWake_.wait(lk);
      }
    }
  }

  // At the cap: cuts the connection that has waited longest for a request (draining ones first,
  // then those that never completed one) and waits for its slot. False when every connection is
  // busy with a request or the slot did not come free in time.
  bool makeRoom(std::unique_lock<std::mutex>& lk) {
    auto until = Clock::now() + std::chrono::seconds(1);
    while (conns_.size() >= size_t(kMaxConnections)) {
      bool pending = false;
      int victim = -1;
      std::tuple<int, Clock::time_point> best{};
      for (auto& [fd, c] : conns_) {
        if (c.cut) {
          pending = true;
          continue;
        }
        if (c.phase == Phase::Handling || c.phase == Phase::Writing) continue;
        int rank = c.phase == Phase::Draining ? 0 : (c.served ? 2 : 1);
        std::tuple<int, Clock::time_point> key{rank, c.since};
        if (victim < 0 || key < best) {
          victim = fd;
          best = key;
        }
      }
      if (!pending) {
        if (victim < 0) return false;
        cut(victim, conns_.at(victim));
      }
      if (!changed_.wait_until(lk, until, [this] { return stopping_ || conns_.size() < size_t(kMaxConnections); }))
        return false;
      if (stopping_) return false;
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      std::unique_lock lk(mu_);
      if (stopping_) return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          lk.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      if (!makeRoom(lk)) {
        if (stopping_) return;
        sock.close(ec);
        continue;
      }
      Fd fd = sock.native_handle();
      Conn& c = conns_[fd];
      c.since = Clock::now();
      c.deadline = c.since + kIdleDeadline;
      reaperWake_.notify_all();
      std::thread([this, s = std::move(sock)]() mutable { session(std::move(s)); }).detach();
    }
  }

  void finish(tcp::socket& sock) {
    boost::system::error_code ec;
    std::lock_guard lk(mu_);
    conns_.erase(sock.native_handle());
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    changed_.notify_all();
  }

  void session(tcp::socket sock) {
    const Fd fd = sock.native_handle();
    boost::beast::flat_buffer buffer;
    bool served = false, unread = false;
    for (;;) {
      boost::system::error_code ec;
      // The request deadline runs from the request's first byte; until then the idle one.
      if (buffer.size() == 0) {
        if (!enter(fd, Phase::Idle, served)) break;
        sock.wait(tcp::socket::wait_read, ec);
        if (ec) break;
      }
      if (!enter(fd, Phase::Reading, served)) break;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(boost::none);
      http::read_header(sock, buffer, parser, ec);
      if (ec) break;
      auto& head = parser.get();
      bool keepAlive = head.keep_alive();
      bool headOnly = head.method() == http::verb::head;

      // Requests must name our own address: a page of some other site whose name a rebinding
      // resolver points at 127.0.0.1 sends its own name here, and must not read the token.
      if (head[http::field::host] != hostPort()) {
        unread = !parser.is_done();
        if (enter(fd, Phase::Writing)) write(sock, head.version(), forbidden(), false, headOnly);
        break;
      }

      UiRequest req;
      req.method = std::string(head.method_string());
      req.token = std::string(head["X-OV-Token"]);
      bool pathOk = decodePath(head.target(), &req.path);

      // A refused request, or a body longer than we would keep, is answered without reading the
      // body, so a peer cannot make us take in more than the limit.
      std::optional<UiResponse> refusal;
      if (pathOk && gate_) refusal = gate_(req);
      UiResponse res;
      if (refusal) {
        res = std::move(*refusal);
        unread = !parser.is_done();
      } else {
        if (parser.content_length() && *parser.content_length() > kMaxBodyBytes) {
          req.bodyTruncated = true;
          unread = true;
        } else {
          BodyRead got = readBody(sock, buffer, parser, &req);
          if (got == BodyRead::Failed) break;
          unread = got == BodyRead::Truncated;
        }
        if (!enter(fd, Phase::Handling)) break;
        res = pathOk ? handler_(req) : makeResponse(400, "text/plain; charset=utf-8", "bad request");
      }
      if (unread) keepAlive = false;
      if (!enter(fd, Phase::Writing)) break;
      if (!write(sock, head.version(), res, keepAlive, headOnly) || !keepAlive) break;
      served = true;
    }
    if (unread) drain(sock, fd);
    finish(sock);
  }

  // Ends our side and reads what the peer still sends, so our answer reaches it before the close.
  void drain(tcp::socket& sock, Fd fd) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || !enter(fd, Phase::Draining)) return;
    char scratch[16384];
    for (size_t total = 0; total < kDrainBytes;) {
      size_t n = sock.read_some(asio::buffer(scratch), ec);
      if (ec) return;
      total += n;
    }
  }

  enum class BodyRead { Whole, Truncated, Failed };

  // Reads the body, keeping at most kMaxBodyBytes; a body found longer (chunked) is left unread
  // from there on.
  static BodyRead readBody(tcp::socket& sock, boost::beast::flat_buffer& buffer,
                           http::request_parser<http::buffer_body>& parser, UiRequest* req) {
    char chunk[16384];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      boost::system::error_code ec;
      http::read(sock, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return BodyRead::Failed;
      size_t n = sizeof chunk - parser.get().body().size;
      size_t room = kMaxBodyBytes - req->body.size();
      if (n > room) {
        req->bodyTruncated = true;
        return BodyRead::Truncated;
      }
      req->body.append(chunk, n);
    }
    return BodyRead::Whole;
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
  UiGate gate_;
  std::thread acceptThread_, reaperThread_;
  std::mutex mu_;
  std::condition_variable changed_;     // a connection ended
  std::condition_variable reaperWake_;  // a deadline was set, or stopping
  std::map<Fd, Conn> conns_;           // by socket descriptor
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
