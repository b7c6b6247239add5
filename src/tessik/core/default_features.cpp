// DefaultRouter and the local DNS client.
#include "tessik/core/default_features.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/app/dispatcher/sniff_errors.h"
#include "tessik/transport/internet/endpoint.h"

namespace tessik::core {

namespace asio = boost::asio;

Result<router::Route> DefaultRouter::PickRoute(const router::Context&) const { return dispatcher::ErrNoClue(); }

asio::awaitable<Result<std::vector<net::Address>>> LocalDnsClient::LookupIP(std::string host, bool ipv4, bool ipv6) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::New("failed to lookup ", host).Base(Error::FromCode(ec));
  std::vector<net::Address> out;
  for (const auto& e : results) {
    net::Address a = internet::FromAsioAddress(e.endpoint().address());
    if ((a.IsIPv4() && ipv4) || (a.IsIPv6() && ipv6)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  if (out.empty()) co_return Error::New("empty response");
  co_return out;
}

}  // namespace tessik::core
