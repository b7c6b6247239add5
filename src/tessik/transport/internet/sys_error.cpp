// SocketError.
#include "tessik/transport/internet/sys_error.h"

#include <cctype>
#include <string>

namespace tessik::internet {

Error SocketError(std::string_view op, std::string_view address, std::string_view step,
                  const boost::system::error_code& ec) {
  std::string text = ec.message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error::New(op, " ", address, ": ", step, ": ", text);
}

}  // namespace tessik::internet
