// Test world for the direct exit's UDP path: echo peers on loopback UDP sockets, a DNS client
// that answers from a table and counts its questions, a dialer that opens real UDP sockets
// through the transport layer (loopback only) and counts both directions, and one flow through
// the exit driven from the link's side. Test code only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../co_run.h"
#include "tessik/app/policy/policy.h"
#include "tessik/features/dns/client.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/freedom/freedom.h"
#include "tessik/transport/internet/dial.h"
#include "tessik/transport/internet/dialer.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// Answers "reply:" + what it got, to the sender, from its own socket or from `replyFrom`.
class UdpEcho {
 public:
  UdpEcho(asio::io_context& io, const std::string& ip, std::optional<std::string> replyFrom = std::nullopt)
      : sock_(std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address(ip), 0))) {
    reply_ = replyFrom ? std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address(*replyFrom), 0))
                       : sock_;
    asio::co_spawn(io, serve(sock_, reply_, received_), asio::detached);
  }
  // Also answers on [::1] at the same port, where the system has it: "localhost" may resolve there.
  void AlsoOnIPv6Loopback(asio::io_context& io) {
    boost::system::error_code ec;
    auto s6 = std::make_shared<udp::socket>(io);
    s6->open(udp::v6(), ec);
    if (!ec) s6->bind(udp::endpoint(asio::ip::address_v6::loopback(), Port()), ec);
    if (!ec) asio::co_spawn(io, serve(s6, s6, received_), asio::detached);
  }
  net::Port Port() const { return sock_->local_endpoint().port(); }
  net::Port ReplyPort() const { return reply_->local_endpoint().port(); }
  int Received() const { return *received_; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<udp::socket> in, std::shared_ptr<udp::socket> out,
                                     std::shared_ptr<std::atomic<int>> received) {
    std::array<char, 2048> data;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await in->async_receive_from(asio::buffer(data), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*received;
      std::string answer = "reply:" + std::string(data.data(), n);
      if (out->local_endpoint().address().is_v4() && from.address().is_v6())
        from = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port());
      co_await out->async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  std::shared_ptr<udp::socket> sock_, reply_;
  std::shared_ptr<std::atomic<int>> received_ = std::make_shared<std::atomic<int>>(0);
};

// Answers from a fixed table; every question is recorded.
class TableDns final : public features::dns::Client {
 public:
  struct Question {
    std::string host;
    bool ipv4, ipv6;
    friend bool operator==(const Question&, const Question&) = default;
  };
  std::map<std::string, std::vector<net::Address>> answers;
  std::vector<Question> asked;

  asio::awaitable<Result<std::vector<net::Address>>> LookupIP(std::string host, bool ipv4, bool ipv6) override {
    Question q;
    q.host = host;
    q.ipv4 = ipv4;
    q.ipv6 = ipv6;
    asked.push_back(q);
    std::vector<net::Address> out;
    auto it = answers.find(host);
    if (it != answers.end())
      for (const auto& a : it->second)
        if ((a.IsIPv4() && ipv4) || (a.IsIPv6() && ipv6)) out.push_back(a);
    if (out.empty()) co_return Error::New("empty response");
    co_return out;
  }
  int Count(const std::string& host) const {
    int n = 0;
    for (const auto& q : asked) n += q.host == host;
    return n;
  }
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

// Dials through the transport layer's real UDP (and TCP) path, refusing anything off loopback,
// and wraps the result in a counting connection as the outbound handler does.
class CountingUdpDialer final : public internet::Dialer {
 public:
  std::optional<net::Address> DestIpAddress() const override { return std::nullopt; }
  void SetOutboundGateway(const session::Context&, session::Outbound&) override {}
  asio::awaitable<Result<std::shared_ptr<internet::Connection>>> Dial(session::Context ctx,
                                                                      net::Destination dest) override {
    dialled.push_back(dest);
    const net::Address& a = dest.address;
    bool loopback = (a.IsDomain() && a.Domain() == "localhost") || (a.IsIPv4() && a.IP()[0] == 127) ||
                    a == net::LocalHostIPv6();
    if (!loopback) co_return Error::New("test dialer reaches loopback only: ", dest);
    auto c = co_await internet::Dial(ctx, dest, nullptr);
    if (!c.Ok()) co_return c;
    co_return std::shared_ptr<internet::Connection>(std::make_shared<internet::CounterConnection>(*c, down, up));
  }
  std::vector<net::Destination> dialled;
  std::shared_ptr<stats::Counter> up = std::make_shared<stats::Counter>();
  std::shared_ptr<stats::Counter> down = std::make_shared<stats::Counter>();
};

inline std::shared_ptr<features::policy::Manager> DefaultPolicy() {
  return std::make_shared<features::policy::Manager>(std::make_shared<policy::DefaultManager>());
}

// One flow through the direct exit: datagrams go in at the link's reader side, replies come out
// at its writer side.
class UdpFlow {
 public:
  UdpFlow(asio::io_context& io, config::FreedomConfig cfg, net::Destination target,
          std::shared_ptr<internet::Dialer> dialer, net::Destination originalTarget = {})
      : io_(io), handler_(std::make_shared<proxy::freedom::Handler>(std::move(cfg), DefaultPolicy())) {
    auto obs = std::make_shared<std::vector<session::Outbound>>();
    obs->emplace_back();
    obs->back().Target = target;
    obs->back().OriginalTarget = originalTarget;
    ctx_ = session::Context{}.WithOutbounds(obs);
    asio::co_spawn(io, run(handler_, ctx_, buf::Link{up_.reader, down_.writer}, std::move(dialer), result_),
                   asio::detached);
  }
  ~UdpFlow() { End(); }

  // A datagram; to: its own destination, or none for the flow's target.
  void Send(const std::string& payload, std::optional<net::Destination> to = std::nullopt) {
    buf::Buffer b = buf::Buffer::FromBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (to) b.UDP = std::make_shared<const net::Destination>(*to);
    Error err = RunCo(io_, up_.writer->WriteMultiBuffer(buf::MultiBuffer(std::move(b))));
    EXPECT_FALSE(err) << err.String();
  }

  struct Reply {
    std::string payload;
    std::optional<net::Destination> from;  // the buffer's mark
  };
  // The next reply, or none when nothing comes within `wait`.
  std::optional<Reply> Receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    if (pending_.NoBuffers()) {
      buf::ReadResult r = RunCo(io_, down_.reader->ReadMultiBufferTimeout(wait));
      pending_ = std::move(r.mb);
    }
    if (pending_.NoBuffers()) return std::nullopt;
    auto [rest, first] = buf::SplitFirst(std::move(pending_));
    pending_ = std::move(rest);
    Reply out;
    out.payload = first.String();
    if (first.UDP) out.from = *first.UDP;
    return out;
  }

  // Ends the flow and waits (bounded) for the exit to return; its result, if it did.
  std::optional<Error> End() {
    if (!ended_) {
      ended_ = true;
      up_.writer->Interrupt();
      down_.reader->Interrupt();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io_.restart();
    while (!result_->has_value() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
    return *result_;
  }
  // The exit's result once it returned on its own (e.g. a failed dial), waiting up to `wait`.
  std::optional<Error> Result(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    io_.restart();
    while (!result_->has_value() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(50));
    return *result_;
  }
  const session::Context& Ctx() const { return ctx_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<proxy::freedom::Handler> h, session::Context ctx, buf::Link link,
                                   std::shared_ptr<internet::Dialer> dialer,
                                   std::shared_ptr<std::optional<Error>> result) {
    Error err = co_await h->Process(ctx, link, dialer);
    *result = err;
  }

  asio::io_context& io_;
  std::shared_ptr<proxy::freedom::Handler> handler_;
  session::Context ctx_;
  pipe::Pair up_ = pipe::New();
  pipe::Pair down_ = pipe::New();
  buf::MultiBuffer pending_;
  std::shared_ptr<std::optional<Error>> result_ = std::make_shared<std::optional<Error>>();
  bool ended_ = false;
};

inline net::Destination Udp(const std::string& host, net::Port port) {
  return net::UDPDestination(net::ParseAddress(host), port);
}

}  // namespace tessik::testing
