// Stand-in protocols for the instance tests, speaking a tiny line protocol so the core's own
// machinery (listeners, dispatcher, router, outbound handlers, counters) is what gets tested:
// the inbound reads "host:port\n" and relays; the outbound dials that target through its dialer
// and relays (a freedom-like exit). UDP sessions are echoed by the inbound itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tessik/common/buf/copy.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/signal/done.h"
#include "tessik/common/task/run.h"
#include "tessik/core/registry.h"

namespace tessik::testing {

namespace asio = boost::asio;

class LineInbound final : public proxy::Inbound {
 public:
  std::vector<net::Network> Network() const override { return {net::Network::TCP, net::Network::UDP}; }

  asio::awaitable<Error> Process(session::Context ctx, net::Network network, std::shared_ptr<internet::Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher> dispatcher) override {
    if (network == net::Network::UDP) co_return co_await echoDatagrams(conn);
    std::string head;
    std::vector<std::uint8_t> tmp(512);
    std::size_t nl = std::string::npos;
    while (nl == std::string::npos) {
      net::IoResult r = co_await conn->ReadSome(tmp);
      head.append(reinterpret_cast<const char*>(tmp.data()), r.n);
      if (r.err) co_return Error::New("no target line").Base(r.err);
      nl = head.find('\n');
    }
    auto dest = net::ParseDestination("tcp:" + head.substr(0, nl));
    if (!dest.Ok()) co_return dest.error();
    auto link = co_await dispatcher->Dispatch(ctx, *dest);
    if (!link.Ok()) co_return link.error();
    std::string rest = head.substr(nl + 1);
    if (!rest.empty()) {
      Error werr = co_await link->writer->WriteMultiBuffer(buf::MultiBuffer(buf::Buffer::FromBytes(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()))));
      if (werr) co_return werr;
    }
    auto reader = buf::NewReader(conn);
    auto writer = buf::NewWriter(conn);
    buf::Link l = *link;
    task::Task up = [reader, l]() -> asio::awaitable<Error> { co_return co_await buf::Copy(*reader, *l.writer); };
    task::Task down = [writer, l]() -> asio::awaitable<Error> { co_return co_await buf::Copy(*l.reader, *writer); };
    std::vector<task::Task> tasks;
    tasks.push_back(task::OnSuccess(up, task::Close(l.writer)));
    tasks.push_back(down);
    co_return co_await task::Run(ctx.cancel, std::move(tasks));
  }

 private:
  static asio::awaitable<Error> echoDatagrams(std::shared_ptr<internet::Connection> conn) {
    auto* datagrams = dynamic_cast<buf::Reader*>(conn.get());
    if (!datagrams) co_return Error::New("not a datagram session");
    for (;;) {
      buf::ReadResult r = co_await datagrams->ReadMultiBuffer();
      for (const auto& b : r.mb) {
        asio::const_buffer piece(b.Bytes().data(), b.Bytes().size());
        net::IoResult w = co_await conn->WriteAll(std::span<const asio::const_buffer>(&piece, 1));
        if (w.err) co_return w.err;
      }
      if (r.err) co_return r.err;
    }
  }
};

class DialingOutbound final : public proxy::Outbound {
 public:
  asio::awaitable<Error> Process(session::Context ctx, buf::Link link,
                                 std::shared_ptr<internet::Dialer> dialer) override {
    net::Destination dest = ctx.outbounds->back().Target;
    auto conn = co_await dialer->Dial(ctx, dest);
    if (!conn.Ok()) co_return conn.error();
    std::shared_ptr<internet::Connection> c = *conn;
    auto reader = buf::NewReader(c);
    auto writer = buf::NewWriter(c);
    task::Task request = [writer, link, c]() -> asio::awaitable<Error> {
      Error err = co_await buf::Copy(*link.reader, *writer);
      // Half-close, so the target sees the end of the request and can finish its answer.
      if (auto* raw = internet::RawSocketOf(*c); !err && raw) {
        boost::system::error_code ec;
        raw->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      }
      co_return err;
    };
    task::Task response = [reader, link]() -> asio::awaitable<Error> {
      co_return co_await buf::Copy(*reader, *link.writer);
    };
    std::vector<task::Task> tasks;
    tasks.push_back(request);
    tasks.push_back(task::OnSuccess(response, task::Close(link.writer)));
    Error err = co_await task::Run(ctx.cancel, std::move(tasks));
    c->Close();
    co_return err;
  }
};

// The process-wide table with every protocol of the generated configuration replaced.
inline core::Registry TestRegistry() {
  core::Registry r = core::Registry::Global();
  auto in = [](const core::CreateContext&, const auto&) -> Result<std::shared_ptr<proxy::Object>> {
    return std::shared_ptr<proxy::Object>(std::make_shared<LineInbound>());
  };
  auto out = [](const core::CreateContext&, const auto&) -> Result<std::shared_ptr<proxy::Object>> {
    return std::shared_ptr<proxy::Object>(std::make_shared<DialingOutbound>());
  };
  r.Replace<config::SocksServerConfig>(in);
  r.Replace<config::HttpServerConfig>(in);
  r.Replace<config::VlessOutboundConfig>(out);
  r.Replace<config::FreedomConfig>(out);
  r.Replace<config::BlackholeConfig>(out);
  return r;
}

// A loopback TCP echo server: answers every byte and closes after the client's end of stream.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        workers_.emplace_back([s = std::move(s)]() mutable {
          std::array<char, 4096> b;
          boost::system::error_code e;
          for (;;) {
            std::size_t n = s.read_some(asio::buffer(b), e);
            if (e) break;
            asio::write(s, asio::buffer(b.data(), n), e);
            if (e) break;
          }
        });
      }
    });
  }
  ~EchoServer() {
    // One connection of its own wakes the blocked accept (Winsock's shutdown of a listening
    // socket would not).
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    acceptor_.close(ec);
    for (auto& w : workers_) w.join();
  }
  net::Port Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace tessik::testing
