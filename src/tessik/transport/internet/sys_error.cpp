// SocketError.
#include "tessik/transport/internet/sys_error.h"

#include <boost/asio/error.hpp>
#include <cctype>
#include <string>

namespace tessik::internet {

Error SocketError(std::string_view op, std::string_view address, std::string_view step,
                  const boost::system::error_code& ec) {
  std::string text = ec.message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The same words on every system (Windows describes this one in a sentence of its own).
  if (ec == boost::asio::error::address_in_use) text = "address already in use";
  return Error::New(op, " ", address, ": ", step, ": ", text);
}

}  // namespace tessik::internet
