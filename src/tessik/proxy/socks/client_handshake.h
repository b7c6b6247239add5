// The client side of the SOCKS5 handshake (method offer, user name and password, CONNECT or
// UDP ASSOCIATE) as an I/O-free state machine: the caller sends what it is given, feeds the
// server's bytes and drops what was consumed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/protocol/headers.h"
#include "tessik/common/protocol/user.h"

namespace tessik::proxy::socks {

// The SOCKS account of an upstream server's user.
class Account final : public protocol::Account {
 public:
  Account(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}
  bool Equals(const protocol::Account& other) const override;

  const std::string Username;
  const std::string Password;
};

// The user-name/password sub-negotiation carries each as one length byte and the bytes.
inline constexpr std::size_t kMaxCredentialLength = 255;

class ClientHandshake {
 public:
  // request: the command (TCP: CONNECT, UDP: UDP ASSOCIATE), the target, and the server's user
  // (an Account) if any. A user name or password longer than 255 bytes cannot be sent and is
  // refused here rather than cut.
  static Result<ClientHandshake> New(const protocol::RequestHeader& request);

  enum class Status { NeedMore, Done, Failed };
  struct Step {
    Status status = Status::NeedMore;
    std::size_t consumed = 0;        // bytes of the input the handshake took
    std::vector<std::uint8_t> send;  // to be sent to the server next
    Error err;                       // set when Failed
  };

  // The method offer, sent first.
  std::vector<std::uint8_t> Start() const;
  // Runs as far as the bytes allow; on NeedMore call again with the unconsumed bytes followed by
  // new ones. Bytes after Done are the server's first payload.
  Step Feed(std::span<const std::uint8_t> in);
  // The error for a stream that ended (or failed with cause) before Done.
  Error IncompleteError(Error cause) const;

  // After Done, for UDP ASSOCIATE: version 5, command UDP, BND.ADDR and BND.PORT.
  const std::optional<protocol::RequestHeader>& UDPRelay() const { return relay_; }

 private:
  enum class Phase { Method, Auth, Reply, Done, Failed };
  ClientHandshake() = default;
  Result<std::vector<std::uint8_t>> commandRequest() const;

  protocol::RequestHeader request_;
  const Account* account_ = nullptr;  // kept alive by request_.User
  Phase phase_ = Phase::Method;
  std::optional<protocol::RequestHeader> relay_;
};

}  // namespace tessik::proxy::socks
