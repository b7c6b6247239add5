// A dialer for the exits' own tests: it reaches only 127.0.0.1 and "localhost", so an exit under
// test can never dial off loopback. Test code only.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/app/policy/policy.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/freedom/freedom.h"

namespace tessik::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline std::shared_ptr<features::policy::Manager> TestPolicy() {
  return std::make_shared<features::policy::Manager>(std::make_shared<policy::DefaultManager>());
}

class LoopbackDialer final : public internet::Dialer {
 public:
  std::optional<net::Address> DestIpAddress() const override { return std::nullopt; }
  void SetOutboundGateway(const session::Context&, session::Outbound&) override {}
  asio::awaitable<Result<std::shared_ptr<internet::Connection>>> Dial(session::Context,
                                                                      net::Destination dest) override {
    ++dials;
    net::Address a = dest.address;
    if (a.IsDomain() && a.Domain() == "localhost") a = net::LocalHostIP();
    if (!(a == net::LocalHostIP())) co_return Error::New("test dialer reaches loopback only: ", dest);
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), dest.port),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::FromCode(ec);
    co_return std::shared_ptr<internet::Connection>(std::make_shared<net::TcpConn>(std::move(s)));
  }
  std::atomic<int> dials{0};
};

}  // namespace tessik::testing
