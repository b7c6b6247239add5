// The bulk source and sink (see bulk_peer.h).
#include "loopback_load/bulk_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

namespace loopback_load {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Serves bulk transfers on one background thread that runs a Boost.Asio event loop. The
// constructor binds and listens before that thread starts, so the port is known at once and early
// clients wait in the backlog. One coroutine accepts connections and spawns another for each,
// which reads the 9-byte header and then sends or swallows the counted bytes in pieces of at most
// this size. The connections share the read-only source block, while each has its own sink.
constexpr std::size_t kChunk = 256 * 1024;
}

struct BulkPeer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<char> source = std::vector<char>(kChunk, 'b');
  std::thread thread;

  // Ends only when the accept is aborted or the acceptor is closed; other errors cost one attempt
  // and the loop goes on.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  // Owns the socket through its by-value parameter, so every co_return closes the connection. A
  // short header or an unknown first byte ends it without an answer.
  asio::awaitable<void> serve(tcp::socket s) {
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    unsigned char hdr[9];
    co_await asio::async_read(s, asio::buffer(hdr), tok);
    if (ec) co_return;
    std::uint64_t n = 0;
    // Shifts in the eight count bytes, highest first: 00 00 00 00 00 01 00 00 gives 65536.
    for (int i = 1; i < 9; ++i) n = (n << 8) | hdr[i];
    std::vector<char> sink(kChunk);
    if (hdr[0] == 'D') {
      while (n > 0 && !ec) {
        // Capping at n keeps the unsigned count from wrapping below zero: n = 600000 goes out as
        // 262144, 262144 and 75712.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, source.size()));
        co_await asio::async_write(s, asio::buffer(source.data(), take), tok);
        n -= take;
      }
      if (ec) co_return;
      s.shutdown(tcp::socket::shutdown_send, ec);
    } else if (hdr[0] == 'U') {
      while (n > 0 && !ec) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
        n -= co_await s.async_read_some(asio::buffer(sink.data(), want), tok);
      }
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer("K", 1), tok);
      if (ec) co_return;
    } else {
      co_return;
    }
    // Until the client is done, so its last bytes never meet a reset.
    while (!ec) co_await s.async_read_some(asio::buffer(sink), tok);
  }
};

BulkPeer::BulkPeer() : s_(std::make_shared<State>()) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  s_->acceptor.open(ep.protocol());
  s_->acceptor.bind(ep);
  s_->acceptor.listen();
  s_->port = s_->acceptor.local_endpoint().port();
  asio::co_spawn(s_->io, s_->acceptLoop(), asio::detached);
  s_->thread = std::thread([st = s_.get()] { st->io.run(); });
}

BulkPeer::~BulkPeer() {
  // Stopping the loop makes run() return even with transfers pending; the join must come before
  // the state is freed, since the thread holds only a raw pointer to it.
  s_->io.stop();
  s_->thread.join();
}

std::uint16_t BulkPeer::Port() const { return s_->port; }

}  // namespace loopback_load
