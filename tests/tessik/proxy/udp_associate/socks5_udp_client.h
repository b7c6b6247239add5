// A small SOCKS5 UDP client for the tests (RFC 1928 section 7): a TCP connection that holds the
// association and a UDP socket that speaks the datagram header. Blocking, loopback only.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessik::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// The SOCKS5 address form of a host (an IPv4 literal or a name) and port.
inline Bytes SocksAddress(const std::string& host, std::uint16_t port) {
  Bytes out;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    out.push_back(0x01);
    for (auto b : ip.to_bytes()) out.push_back(b);
  } else {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

// RSV, FRAG, the destination and the payload.
inline Bytes UdpRequest(const std::string& host, std::uint16_t port, const std::string& payload,
                        std::uint8_t frag = 0) {
  Bytes out{0x00, 0x00, frag};
  Bytes addr = SocksAddress(host, port);
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct UdpReply {
  std::string source;  // "host:port" from the header
  std::string payload;
};

class Socks5UdpClient {
 public:
  // Binds the client's UDP socket on `bindIP`.
  explicit Socks5UdpClient(std::uint16_t socksPort, const std::string& bindIP = "127.0.0.1")
      : socksPort_(socksPort), tcp_(io_), udp_(io_, asio::ip::udp::endpoint(asio::ip::make_address(bindIP), 0)) {}

  // Greeting (with user and password when given), then UDP ASSOCIATE. False with `error` set
  // when the server refuses.
  bool Associate(const std::string& user = "", const std::string& pass = "") {
    tcp_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), socksPort_));
    bool auth = !user.empty();
    asio::write(tcp_, asio::buffer(Bytes{0x05, 0x01, static_cast<std::uint8_t>(auth ? 0x02 : 0x00)}));
    Bytes choice(2);
    asio::read(tcp_, asio::buffer(choice));
    if (choice[1] == 0xff) return fail("no acceptable method");
    if (auth) {
      Bytes login{0x01, static_cast<std::uint8_t>(user.size())};
      login.insert(login.end(), user.begin(), user.end());
      login.push_back(static_cast<std::uint8_t>(pass.size()));
      login.insert(login.end(), pass.begin(), pass.end());
      asio::write(tcp_, asio::buffer(login));
      Bytes status(2);
      asio::read(tcp_, asio::buffer(status));
      if (status[1] != 0x00) return fail("login refused");
    }
    // The client's own UDP address is not known to it ahead of sending: 0.0.0.0:0.
    Bytes request{0x05, 0x03, 0x00};
    Bytes any = SocksAddress("0.0.0.0", 0);
    request.insert(request.end(), any.begin(), any.end());
    asio::write(tcp_, asio::buffer(request));
    Bytes head(4);
    asio::read(tcp_, asio::buffer(head));
    if (head[1] != 0x00) return fail("reply " + std::to_string(head[1]));
    if (head[3] != 0x01) return fail("relay address is not IPv4");
    Bytes bound(6);
    asio::read(tcp_, asio::buffer(bound));
    asio::ip::address_v4::bytes_type ip{bound[0], bound[1], bound[2], bound[3]};
    relay = asio::ip::udp::endpoint(asio::ip::address_v4(ip), static_cast<std::uint16_t>(bound[4] << 8 | bound[5]));
    return true;
  }
  // Ends the association by closing its TCP connection.
  void EndAssociation() {
    boost::system::error_code ec;
    tcp_.close(ec);
  }

  void SendRaw(const Bytes& datagram) { udp_.send_to(asio::buffer(datagram), relay); }
  void Send(const std::string& host, std::uint16_t port, const std::string& payload) {
    SendRaw(UdpRequest(host, port, payload));
  }

  // The next datagram from the relay, decoded; none when nothing comes within `wait` or the
  // header cannot be read (then `error` says why).
  std::optional<UdpReply> Receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    bool ready = false;
    udp_.async_wait(asio::socket_base::wait_read, [&](const boost::system::error_code& ec) { ready = !ec; });
    io_.restart();
    io_.run_for(wait);
    if (!ready) {
      boost::system::error_code ec;
      udp_.cancel(ec);
      io_.restart();
      io_.run();  // the cancelled wait ends
      return std::nullopt;
    }
    Bytes d(65536);
    asio::ip::udp::endpoint from;
    std::size_t n = udp_.receive_from(asio::buffer(d), from);
    d.resize(n);
    if (from != relay) return failed("datagram not from the relay");
    if (n < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return failed("bad header");
    std::size_t at = 4;
    UdpReply r;
    if (d[3] == 0x01 && n >= at + 6) {
      r.source = std::to_string(d[4]) + "." + std::to_string(d[5]) + "." + std::to_string(d[6]) + "." +
                 std::to_string(d[7]);
      at += 4;
    } else if (d[3] == 0x03 && n >= at + 1 + d[4] + 2) {
      r.source = std::string(d.begin() + 5, d.begin() + 5 + d[4]);
      at += 1 + d[4];
    } else {
      return failed("unexpected address type");
    }
    r.source += ":" + std::to_string(d[at] << 8 | d[at + 1]);
    r.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(at + 2), d.end());
    return r;
  }

  asio::ip::udp::endpoint relay;
  std::string error;

 private:
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
  std::optional<UdpReply> failed(std::string why) {
    error = std::move(why);
    return std::nullopt;
  }

  std::uint16_t socksPort_;
  asio::io_context io_;
  asio::ip::tcp::socket tcp_;
  asio::ip::udp::socket udp_;
};

}  // namespace tessik::testing
