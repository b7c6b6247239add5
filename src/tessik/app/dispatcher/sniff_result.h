// What a content sniffer learned from a connection's first bytes: the protocol name ("http1",
// "tls", "quic") and, when the protocol carries one, the server's domain.
#pragma once

#include <string>

namespace tessik::dispatcher {

struct SniffResult {
  std::string Protocol;
  std::string Domain;
};

}  // namespace tessik::dispatcher
