// RequestHeader: the decoded proxy request shared by the SOCKS, HTTP and VLESS code.
#pragma once

#include <cstdint>
#include <memory>

#include "tessik/common/net/destination.h"
#include "tessik/common/protocol/user.h"

namespace tessik::protocol {

enum class RequestCommand : std::uint8_t { TCP = 1, UDP = 2, Mux = 3 };

enum class TransferType : std::uint8_t { Stream = 0, Packet = 1 };

// "packet" for UDP, "stream" for everything else.
inline TransferType TransferTypeOf(RequestCommand c) {
  return c == RequestCommand::UDP ? TransferType::Packet : TransferType::Stream;
}

enum class SecurityType : std::int32_t {
  UNKNOWN = 0,
  AUTO = 2,
  AES128_GCM = 3,
  CHACHA20_POLY1305 = 4,
  NONE = 5,
  ZERO = 6,
};

struct RequestHeader {
  std::uint8_t Version = 0;
  RequestCommand Command = RequestCommand::TCP;
  std::uint8_t Option = 0;
  SecurityType Security = SecurityType::UNKNOWN;
  net::Port Port = 0;
  net::Address Address;
  std::shared_ptr<const MemoryUser> User;

  net::Destination Destination() const {
    return {Address, Port, Command == RequestCommand::UDP ? net::Network::UDP : net::Network::TCP};
  }
};

}  // namespace tessik::protocol
