// The server side of the SOCKS 4, 4a and 5 handshakes as an I/O-free state machine: the caller
// feeds the bytes received so far, sends the reply bytes it is given and drops what was consumed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessik/common/errors/error.h"
#include "tessik/common/net/address.h"
#include "tessik/common/net/port.h"
#include "tessik/common/protocol/headers.h"
#include "tessik/core/config/proxy_settings.h"

namespace tessik::proxy::socks {

// The first byte of a SOCKS stream; anything else is taken for an HTTP request.
inline bool IsSocksVersionByte(std::uint8_t b) { return b == 0x04 || b == 0x05; }

// What the handshake needs of the listener and of the accepted connection.
struct HandshakeConfig {
  config::SocksAuthType authType = config::SocksAuthType::NO_AUTH;
  std::map<std::string, std::string> accounts;
  bool udpEnabled = false;
  std::uint32_t userLevel = 0;
  net::Address udpAddress;      // announced for UDP ASSOCIATE when valid
  net::Address gatewayAddress;  // the listener's configured address
  net::Port gatewayPort = 0;    // the listener's configured port
  net::Address localAddress;    // IP of the accepted socket's local end
};

class ServerHandshake {
 public:
  explicit ServerHandshake(HandshakeConfig cfg) : cfg_(std::move(cfg)) {}

  enum class Status { NeedMore, Done, Failed };
  struct Step {
    Status status = Status::NeedMore;
    std::size_t consumed = 0;          // bytes of the input that belong to the handshake
    std::vector<std::uint8_t> reply;   // to be sent to the client, also when Failed
    Error err;                         // set when Failed
  };

  // Runs as far as the bytes allow. On NeedMore, call again with the unconsumed bytes followed by
  // newly received ones. Bytes after a Done handshake are the client's first payload.
  Step Feed(std::span<const std::uint8_t> in);

  // The error for a stream that ended (or failed with cause) before the handshake was complete.
  Error IncompleteError(Error cause) const;

  // Valid after Done.
  const protocol::RequestHeader& Request() const { return request_; }

 private:
  enum class Phase { Version, S4Fixed, S4User, S4Domain, S5Methods, S5Password, S5Request, S5Address, Done, Failed };
  // Each returns the bytes it took, 0 when more input is needed (phase unchanged).
  std::size_t step(std::span<const std::uint8_t> in, Step& out);
  std::size_t fail(Step& out, Error err);

  HandshakeConfig cfg_;
  Phase phase_ = Phase::Version;
  std::uint8_t second_ = 0;  // CD (SOCKS4) or NMETHODS (SOCKS5)
  std::uint8_t command_ = 0;
  std::string user_;
  protocol::RequestHeader request_;
};

// The 8-byte SOCKS4 reply: 90 granted, 91 rejected.
std::vector<std::uint8_t> Socks4Reply(std::uint8_t code);
// The SOCKS5 reply with BND.ADDR and BND.PORT; an address that has no wire form is sent as 0.0.0.0.
std::vector<std::uint8_t> Socks5Reply(std::uint8_t rep, const net::Address& address, net::Port port);

}  // namespace tessik::proxy::socks
