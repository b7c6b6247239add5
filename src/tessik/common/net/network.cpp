// Names of the network kinds.
#include "tessik/common/net/network.h"

namespace tessik::net {

// Maps a network kind to fixed text, upper case here and lower case in SystemString, which
// supplies the prefix for Destination::String; the views point at literals and stay valid.
std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::TCP:
      return "TCP";
    case Network::UDP:
      return "UDP";
    case Network::UNIX:
      return "UNIX";
    default:
      return "Unknown";
  }
}

std::string_view SystemString(Network n) {
  switch (n) {
    case Network::TCP:
      return "tcp";
    case Network::UDP:
      return "udp";
    case Network::UNIX:
      return "unix";
    default:
      return "unknown";
  }
}

}  // namespace tessik::net
