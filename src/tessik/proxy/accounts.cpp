// Account check shared by the proxy servers (see accounts.h).
#include "tessik/proxy/accounts.h"

#include <cstdint>

namespace tessik::proxy {

// Looks the user up, then ORs together the XOR of each byte pair, so one differing bit anywhere
// leaves diff nonzero.
bool CheckAccount(const std::map<std::string, std::string>& accounts, const std::string& user,
                  std::string_view password) {
  auto it = accounts.find(user);
  // Equal sizes keep the index below within both strings.
  if (it == accounts.end() || it->second.size() != password.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < password.size(); ++i) {
    diff |= static_cast<std::uint8_t>(it->second[i]) ^ static_cast<std::uint8_t>(password[i]);
  }
  return diff == 0;
}

}  // namespace tessik::proxy
