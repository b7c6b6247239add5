// Destination text forms and parsing.
#include "tessik/common/net/destination.h"

namespace tessik::net {

// Formats destinations and parses them back from text. ParseDestination strips an optional network
// prefix, lets SplitHostPort separate host from port, and passes the pieces to ParseAddress and
// PortFromString; the first error ends the parse. IPv6 brackets come from Address::String, so a
// printed "[::1]:53" can be split again.
std::string Destination::NetAddr() const {
  switch (network) {
    case Network::TCP:
    case Network::UDP:
      return address.String() + ":" + std::to_string(port);
    case Network::UNIX:
      return address.String();
    default:
      return "";
  }
}

std::string Destination::String() const {
  std::string out(SystemString(network));
  out.push_back(':');
  out += NetAddr();
  return out;
}

// Splits without checking either piece: "[::1]:53" gives "::1" and "53", and "host:" gives an
// empty port. Only a missing colon is an error, not a missing number.
Result<HostPort> SplitHostPort(std::string_view text) {
  const std::string whole(text);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Error::New("address ", whole, ": missing ']' in address");
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return Error::New("address ", whole, ": missing port in address");
    }
    auto host = text.substr(1, close - 1);
    auto port = text.substr(close + 2);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return Error::New("address ", whole, ": unexpected '[' in address");
    }
    return HostPort{std::string(host), std::string(port)};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::New("address ", whole, ": missing port in address");
  auto host = text.substr(0, colon);
  // An IPv6 host must be bracketed, since in "::1:53" the port could equally be the last group.
  if (host.find(':') != std::string_view::npos) return Error::New("address ", whole, ": too many colons in address");
  if (text.find_first_of("[]") != std::string_view::npos) {
    return Error::New("address ", whole, ": unexpected '[' in address");
  }
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

Result<Destination> ParseDestination(std::string_view text) {
  Destination d;
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  } else if (text.starts_with("unix:")) {
    text.remove_prefix(5);
    // A UNIX path skips host and port splitting, so colons in it are kept.
    return UnixDestination(Address::Domain(text));
  }
  auto hp = SplitHostPort(text);
  if (!hp) return hp.error();
  d.address = hp->host.empty() ? AnyIP() : ParseAddress(hp->host);
  if (!hp->port.empty()) {
    auto p = PortFromString(hp->port);
    if (!p) return p.error();
    d.port = *p;
  }
  return d;
}

}  // namespace tessik::net
