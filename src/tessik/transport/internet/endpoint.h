// Conversions between the core's addresses and Asio's endpoint types.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>

#include "tessik/common/net/destination.h"

namespace tessik::internet {

// None for a domain or an absent address.
std::optional<boost::asio::ip::address> ToAsioAddress(const net::Address& a);
net::Address FromAsioAddress(const boost::asio::ip::address& a);
// The host part as a resolver wants it: an IP literal without brackets, or the domain.
std::string HostText(const net::Address& a);
net::Destination FromUdpEndpoint(const boost::asio::ip::udp::endpoint& ep);

}  // namespace tessik::internet
