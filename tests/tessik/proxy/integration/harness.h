// Test world for the proxy servers on loopback: an inbound served on a port-0 listener, a
// dispatcher that hands every request to the real direct exit, a dialer that only reaches
// loopback, and an origin HTTP server that records what it sees. Test code only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessik/app/policy/policy.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/freedom/freedom.h"
#include "tessik/proxy/proxy.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline std::shared_ptr<features::policy::Manager> TestPolicy() {
  return std::make_shared<features::policy::Manager>(std::make_shared<policy::DefaultManager>());
}

// Reaches only 127.0.0.1 and "localhost".
class LoopbackDialer final : public internet::Dialer {
 public:
  std::optional<net::Address> DestIpAddress() const override { return std::nullopt; }
  void SetOutboundGateway(const session::Context&, session::Outbound&) override {}
  asio::awaitable<Result<std::shared_ptr<internet::Connection>>> Dial(session::Context, net::Destination dest) override {
    ++dials;
    net::Address a = dest.address;
    if (a.IsDomain() && a.Domain() == "localhost") a = net::LocalHostIP();
    if (!(a == net::LocalHostIP())) co_return Error::New("test dialer reaches loopback only: ", dest);
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // redirect_error puts a failed connect into ec instead of throwing, so a refused port comes
    // back to the caller as an Error result.
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), dest.port),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::FromCode(ec);
    co_return std::shared_ptr<internet::Connection>(std::make_shared<net::TcpConn>(std::move(s)));
  }
  // Atomic because the server's io thread increments it while a test thread may read it.
  std::atomic<int> dials{0};
};

// Joins every request to the direct exit.
class DirectDispatcher final : public features::routing::Dispatcher {
 public:
  DirectDispatcher() : dialer_(std::make_shared<LoopbackDialer>()), out_(std::make_shared<proxy::freedom::Handler>(config::FreedomConfig{}, TestPolicy())) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }

  // Joins two pipes crosswise: what the inbound writes to up the exit reads, and what the exit
  // writes to down the inbound reads. The exit runs as a detached task, so the inbound gets its
  // link back at once, before anything has been dialled.
  asio::awaitable<Result<buf::Link>> Dispatch(session::Context ctx, net::Destination dest) override {
    auto up = pipe::New();
    auto down = pipe::New();
    buf::Link inbound{down.reader, up.writer};
    buf::Link outbound{up.reader, down.writer};
    ctx = withTarget(ctx, dest);
    asio::co_spawn(co_await asio::this_coro::executor, runOutbound(out_, dialer_, ctx, outbound, up, down), asio::detached);
    co_return inbound;
  }
  // Runs the exit directly on the caller's link, with no pipes between, and completes only when
  // the exit does. The caller gets an empty Error whatever the exit returned.
  asio::awaitable<Error> DispatchLink(session::Context ctx, net::Destination dest, buf::Link link) override {
    ctx = withTarget(ctx, dest);
    Error err = co_await out_->Process(ctx, link, dialer_);
    (void)err;
    co_return Error();
  }
  std::shared_ptr<LoopbackDialer> dialer() { return dialer_; }

 private:
  // Gives the context a new outbound list with a single entry whose Target is dest, so requests do
  // not share a list.
  static session::Context withTarget(session::Context ctx, net::Destination dest) {
    auto obs = std::make_shared<std::vector<session::Outbound>>();
    obs->emplace_back();
    obs->back().Target = dest;
    return ctx.WithOutbounds(obs);
  }
  // Static, with its shared pointers and pipes taken by value, so the detached task keeps alive
  // what it uses without relying on the dispatcher.
  static asio::awaitable<void> runOutbound(std::shared_ptr<proxy::Outbound> out, std::shared_ptr<LoopbackDialer> d,
                                           session::Context ctx, buf::Link link, pipe::Pair up, pipe::Pair down) {
    Error err = co_await out->Process(ctx, link, d);
    // After a failure both pipes are interrupted, so the inbound is not left waiting on either
    // direction. After a success only the response pipe is closed, to mark its end.
    if (err) {
      up.reader->Interrupt();
      down.writer->Interrupt();
    } else {
      down.writer->Close();
    }
  }
  std::shared_ptr<LoopbackDialer> dialer_;
  std::shared_ptr<proxy::Outbound> out_;
};

// Serves one inbound on 127.0.0.1:0 with its own io_context thread.
class InboundServer {
 public:
  explicit InboundServer(std::shared_ptr<proxy::Inbound> inbound)
      : inbound_(std::move(inbound)), dispatcher_(std::make_shared<DirectDispatcher>()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Port 0 lets the system choose, so the real port is read back here, before the thread starts.
    // The accept loop is also queued first, since run() returns at once when it has no work.
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closes the listener and every client connection, then waits for their tasks to end, so no
  // coroutine is left parked when the context goes.
  ~InboundServer() {
    // Posted so that the acceptor is closed on the io thread that uses it. The close makes the
    // pending accept fail, which ends acceptLoop.
    asio::post(io_, [this] {
      acceptor_.close();
      std::lock_guard lock(mu);
      for (auto& c : live_) c->Close();
    });
    // Waits at most 500 x 10 ms, about 5 s, for active_ to reach zero; stop() then makes run()
    // return even if a task remains.
    for (int i = 0; i < 500 && active_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::shared_ptr<DirectDispatcher> dispatcher() { return dispatcher_; }
  std::atomic<int> connections{0};
  // Guards errors and live_; hold it when reading errors while the server runs.
  std::mutex mu;
  std::vector<std::string> errors;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    ++connections;
    ++active_;
    auto conn = std::make_shared<net::TcpConn>(std::move(s));
    {
      std::lock_guard lock(mu);
      live_.push_back(conn);
    }
    session::Context ctx;
    ctx.id = session::NewID();
    auto in = std::make_shared<session::Inbound>();
    in->Source = conn->RemoteAddr();
    in->Local = conn->LocalAddr();
    in->Gateway = net::TCPDestination(net::LocalHostIP(), port_);
    in->Tag = "test-in";
    ctx = ctx.WithInbound(in);
    Error err = co_await inbound_->Process(ctx, net::Network::TCP, conn, dispatcher_);
    conn->Close();
    {
      std::lock_guard lock(mu);
      std::erase(live_, conn);
      if (err) errors.push_back(err.String());
    }
    // Comes last because the destructor takes zero to mean that the serving tasks are done with
    // the members.
    --active_;
  }
  std::vector<std::shared_ptr<net::TcpConn>> live_;
  std::atomic<int> active_{0};
  // Declared before acceptor_, which is constructed on it.
  asio::io_context io_;
  std::shared_ptr<proxy::Inbound> inbound_;
  std::shared_ptr<DirectDispatcher> dispatcher_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A keep-alive HTTP/1.1 origin: "/hello" (length), "/chunked" (chunked), "/echo" (answers a
// 100 Continue to Expect, then the body it got). Records every request head and body.
class Origin {
 public:
  struct Seen {
    std::string head;
    std::string body;
  };
  Origin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~Origin() {
    // The accept in run() blocks, so stop_ is set first and a throwaway connection then wakes it.
    // Once that thread is joined, no worker or descriptor can be added, and shutting the sockets
    // down frees workers blocked in a read.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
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

 private:
  void run() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // Checked before counting, so the destructor's wake-up connection does not show in
      // connections().
      if (ec || stop_) break;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        // Taken before the move below, after which s no longer holds the descriptor.
        fds_.push_back(s.native_handle());
      }
      workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket s) {
    namespace http = boost::beast::http;
    // Outlives the loop pass because a read may take in bytes of the next request on the same
    // connection.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(1 << 24);
      boost::system::error_code ec;
      // Reads the head alone first: a client that sent Expect may hold its body back until it sees
      // the 100 Continue.
      http::read_header(s, buffer, p, ec);
      if (ec) return;
      std::string head = std::string(p.get().method_string()) + " " + std::string(p.get().target()) + "\n";
      for (const auto& f : p.get()) head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      if (http::field expect = http::field::expect; p.get()[expect] == "100-continue") {
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      http::read(s, buffer, p, ec);
      if (ec) return;
      std::string target(p.get().target());
      std::string body = p.get().body();
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is written, so a client holding its response will find its
        // request in seen().
        seen_.push_back({head, body});
      }
      std::string out;
      if (target == "/chunked") {
        // Two chunks, 5 bytes "chunk" and 3 bytes "ed!", which decode to "chunked!".
        out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n3\r\ned!\r\n0\r\n\r\n";
      } else if (target == "/echo") {
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      } else {
        // Connection names X-Origin-Hop, making it a hop-by-hop header that a proxy should not
        // pass on.
        out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive, X-Origin-Hop\r\nX-Origin-Hop: 1\r\n\r\nhello";
      }
      asio::write(s, asio::buffer(out), ec);
      if (ec || !p.get().keep_alive()) return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  // Needs no lock: only the accept thread adds to it, and the destructor reads it after joining
  // that thread.
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<int> fds_;
};

struct Cmd {
  // Stays -1 if popen fails; otherwise it is the wait status from pclose, not the bare exit code.
  // On Linux an exit code of 2 reads as 512, so use WEXITSTATUS.
  int status = -1;
  std::string out;
};
// Runs a command (no shell metacharacters in the arguments), capturing standard output.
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
