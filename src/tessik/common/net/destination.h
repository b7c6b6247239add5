// Destination: an address, a port and a network, with its text forms and parser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/address.h"
#include "tessik/common/net/network.h"
#include "tessik/common/net/port.h"

namespace tessik::net {

struct Destination {
  Address address;
  Port port = 0;
  Network network = Network::Unknown;

  bool IsValid() const { return network != Network::Unknown; }
  // "host:port" for TCP and UDP ("[::1]:53"), the bare address for UNIX, else empty.
  std::string NetAddr() const;
  // NetAddr with "tcp:", "udp:", "unix:" or "unknown:" before it.
  std::string String() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

inline Destination TCPDestination(Address a, Port p) { return {std::move(a), p, Network::TCP}; }
inline Destination UDPDestination(Address a, Port p) { return {std::move(a), p, Network::UDP}; }
inline Destination UnixDestination(Address a) { return {std::move(a), 0, Network::UNIX}; }

// "tcp:", "udp:" or "unix:" prefix (none: Unknown network), then host:port.
Result<Destination> ParseDestination(std::string_view text);

// Splits "host:port", "[v6]:port"; the brackets stay out of the host.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace tessik::net

template <>
struct std::hash<tessik::net::Destination> {
  std::size_t operator()(const tessik::net::Destination& d) const noexcept {
    return d.address.Hash() ^ (static_cast<std::size_t>(d.port) << 8) ^ static_cast<std::size_t>(d.network);
  }
};
