// CounterConnection over a real loopback TCP pair: each side's bytes reach only its counter.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tessik/common/net/tcp_conn.h"
#include "tessik/transport/internet/connection.h"
#include "../../co_run.h"

namespace tessik::internet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(CounterConnection, CountsReadsAndWritesSeparately) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  struct Case {
    bool withRead, withWrite;
  };
  for (Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    // A connection of its own per case (a Windows socket cannot leave its completion port).
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    tcp::socket server = acc.accept();
    auto rc = c.withRead ? std::make_shared<stats::Counter>() : nullptr;
    auto wc = c.withWrite ? std::make_shared<stats::Counter>() : nullptr;
    auto inner = std::make_shared<net::TcpConn>(std::move(client));
    CounterConnection conn(inner, rc, wc);
    EXPECT_EQ(conn.RawSocket(), nullptr);  // scatter readers would bypass the count
    EXPECT_NE(conn.InnerRawSocket(), nullptr);

    const std::string out = "hello, counter";
    asio::const_buffer piece(out.data(), out.size());
    auto w = testing::RunCo(io, conn.WriteAll(std::span<const asio::const_buffer>(&piece, 1)));
    EXPECT_FALSE(w.err);
    std::array<char, 64> got{};
    std::size_t n = asio::read(server, asio::buffer(got.data(), out.size()));
    EXPECT_EQ(std::string(got.data(), n), out);

    asio::write(server, asio::buffer("abc", 3));
    std::array<std::uint8_t, 16> in{};
    auto r = testing::RunCo(io, conn.ReadSome(in));
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(wc ? wc->Value() : -1, wc ? static_cast<std::int64_t>(out.size()) : -1);
    EXPECT_EQ(rc ? rc->Value() : -1, rc ? 3 : -1);
  }
}

}  // namespace
}  // namespace tessik::internet
