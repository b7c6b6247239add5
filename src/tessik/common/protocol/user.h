// MemoryUser: the runtime form of a configured or authenticated user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessik::protocol {

// A protocol-specific account (for VLESS: the id and flow).
class Account {
 public:
  virtual ~Account() = default;
  virtual bool Equals(const Account& other) const = 0;
};

struct MemoryUser {
  std::shared_ptr<const Account> account;
  std::string email;  // names per-user statistics
  std::uint32_t level = 0;  // selects the time-out and buffer policy
};

}  // namespace tessik::protocol
