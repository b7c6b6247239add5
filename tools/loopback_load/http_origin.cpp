// The loopback HTTP origin (see http_origin.h): one coroutine per connection, pipelined requests
// answered in one write per read.
#include "loopback_load/http_origin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <string_view>

#include "tessik/proxy/http/message.h"
#include <thread>
#include <vector>

namespace loopback_load {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::proxy::http::EqualsFold;

namespace {

// A head larger than this is refused rather than buffered without end.
constexpr std::size_t kMaxHead = 64 * 1024;

// Substring search without regard to letter case, so "close" is also found inside a list such as
// "Upgrade, Close".
bool containsFold(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (EqualsFold(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Head {
  bool ok = false;
  bool close = false;
  std::size_t bodyLength = 0;
};

// Expects a head that includes its closing blank line, so the first CRLF is sure to exist and eol
// + 2 stays in range. For "GET /a HTTP/1.1" the first and last spaces are at 3 and 6, which gives
// the target "/a". A result with ok false makes the caller answer 400 and close.
Head parseHead(std::string_view head) {
  Head h;
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return h;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  // Sets the default by version: HTTP/1.1 stays open, anything else closes. A Connection field
  // below can override it either way, and keep-alive wins if one value names both.
  h.close = version != "HTTP/1.1";
  std::string_view rest = head.substr(eol + 2);
  bool badFraming = false;
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view field = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = field.find(':');
    // Also passes over the empty line that ends the head.
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = trim(field.substr(colon + 1));
    if (EqualsFold(name, "Connection")) {
      if (containsFold(value, "close")) h.close = true;
      if (containsFold(value, "keep-alive")) h.close = false;
    } else if (EqualsFold(name, "Content-Length")) {
      auto r = std::from_chars(value.data(), value.data() + value.size(), h.bodyLength);
      // The whole value must be a number that fits: "12x" stops before the end, an empty value or
      // "-1" does not parse, and an overflow reports an error. The body's end would be unknown in
      // such cases, so the request is refused.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) badFraming = true;
    } else if (EqualsFold(name, "Transfer-Encoding")) {
      badFraming = true;  // this origin only takes bodies with a length
    }
  }
  h.ok = !badFraming && !target.empty() && target.front() == '/';
  return h;
}

}  // namespace

// Shared by all event-loop threads. The counters are atomic because connections may run on
// different threads at once; the three ready-made responses need no lock, as they are filled in
// before the threads start and only read afterwards.
struct HttpOrigin::State {
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<int> open{0};
  std::string okKeep, okClose, bad;
  // Must stay declared after the counters. Members are destroyed in reverse order, and destroying
  // the loop also destroys coroutines still suspended in it, whose guards then decrement the open
  // count.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // a peer that gave up before we took it, or a short run out of descriptors
      ++accepted;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket s) {
    ++open;
    // Lowers the open count however the coroutine ends, including when its suspended frame is
    // destroyed with the event loop.
    struct Gone {
      std::atomic<int>& n;
      ~Gone() { --n; }
    } gone{open};
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    std::string in;
    std::string out;
    std::vector<char> chunk(16 * 1024);
    // Body bytes still to be discarded before the next head; kept across reads because a body may
    // arrive in several pieces.
    std::size_t skipBody = 0;
    bool closing = false;
    while (!closing) {
      std::size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      in.append(chunk.data(), n);
      out.clear();
      std::size_t pos = 0;
      // Handles every complete request in the buffer and gathers the answers in order for a single
      // write. It stops when more input is needed or the connection is to close, and anything
      // buffered after a closing request goes unanswered.
      for (;;) {
        if (skipBody > 0) {
          // With 20000 body bytes due and 5000 in the buffer, this consumes the 5000, leaves 15000
          // to skip and goes back to reading.
          std::size_t take = std::min(skipBody, in.size() - pos);
          skipBody -= take;
          pos += take;
          if (skipBody > 0) break;
        }
        std::size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos) {
          // Measures only the unfinished rest after pos, so a long run of complete pipelined
          // requests does not count against the limit.
          if (in.size() - pos > kMaxHead) {
            ++refused;
            out += bad;
            closing = true;
          }
          break;
        }
        Head h = parseHead(std::string_view(in).substr(pos, end + 4 - pos));
        pos = end + 4;
        if (!h.ok) {
          ++refused;
          out += bad;
          closing = true;
          break;
        }
        // Counted and answered as soon as the head is read; the body is dropped afterwards,
        // without holding back the response.
        ++served;
        skipBody = h.bodyLength;
        if (h.close) {
          out += okClose;
          closing = true;
          break;
        }
        out += okKeep;
      }
      // Drops what was consumed and keeps a partial head at the front, where the next read
      // completes it.
      in.erase(0, pos);
      if (!out.empty()) {
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    // The origin ends first, so the waiting (TIME_WAIT) side is ours and the clients' ports stay free.
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
};

HttpOrigin::HttpOrigin(std::size_t bodySize, int threads) : s_(std::make_shared<State>()) {
  std::string body(bodySize, 'x');
  std::string length = "Content-Length: " + std::to_string(bodySize) + "\r\n";
  s_->okKeep = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + length + "\r\n" + body;
  s_->okClose = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n" + length + "\r\n" + body;
  s_->bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  s_->acceptor.open(ep.protocol());
  s_->acceptor.bind(ep);
  s_->acceptor.listen(asio::socket_base::max_listen_connections);
  s_->port = s_->acceptor.local_endpoint().port();
  // Queued before the threads start, because run() returns at once when the loop has no work.
  asio::co_spawn(s_->io, s_->acceptLoop(), asio::detached);
  // A count of zero or less still gives one thread, since without one nothing would be accepted.
  for (int i = 0; i < std::max(threads, 1); ++i) s_->threads.emplace_back([st = s_.get()] { st->io.run(); });
}

HttpOrigin::~HttpOrigin() {
  // Does not wait for open connections to finish: their coroutines just stop being resumed. The
  // joins must follow before the state can go, as the threads use it through a raw pointer.
  s_->io.stop();
  for (auto& t : s_->threads) t.join();
}

std::uint16_t HttpOrigin::Port() const { return s_->port; }
std::uint64_t HttpOrigin::Served() const { return s_->served.load(); }
std::uint64_t HttpOrigin::Refused() const { return s_->refused.load(); }
std::uint64_t HttpOrigin::Accepted() const { return s_->accepted.load(); }
int HttpOrigin::Open() const { return s_->open.load(); }

}  // namespace loopback_load
