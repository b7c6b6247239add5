// Checks a user name and password against configured accounts, as the SOCKS and HTTP servers do.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessik::proxy {

// True when accounts holds user with exactly this password. The password comparison takes the
// same time wherever the first difference is.
bool CheckAccount(const std::map<std::string, std::string>& accounts, const std::string& user,
                  std::string_view password);

}  // namespace tessik::proxy
