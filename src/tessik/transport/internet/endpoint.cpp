// Address conversions.
#include "tessik/transport/internet/endpoint.h"

namespace tessik::internet {

namespace ip = boost::asio::ip;

std::optional<ip::address> ToAsioAddress(const net::Address& a) {
  if (a.IsIPv4()) {
    ip::address_v4::bytes_type b;
    std::copy(a.IP().begin(), a.IP().end(), b.begin());
    return ip::address(ip::address_v4(b));
  }
  if (a.IsIPv6()) {
    ip::address_v6::bytes_type b;
    std::copy(a.IP().begin(), a.IP().end(), b.begin());
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

net::Address FromAsioAddress(const ip::address& a) {
  if (a.is_v4()) return net::Address::IPv4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::Address::IPv4(ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
  return net::Address::IPv6(v6.to_bytes());
}

std::string HostText(const net::Address& a) {
  if (auto ip = ToAsioAddress(a)) return ip->to_string();
  return a.IsDomain() ? a.Domain() : std::string();
}

net::Destination FromUdpEndpoint(const ip::udp::endpoint& ep) {
  return net::UDPDestination(FromAsioAddress(ep.address()), ep.port());
}

}  // namespace tessik::internet
