// Socket failures in the words the platform's own network layer uses ("listen tcp
// 127.0.0.1:10808: bind: address already in use"); the application matches on those words.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "tessik/common/errors/error.h"

namespace tessik::internet {

// op: "listen tcp", "listen udp"; step: "socket", "setsockopt", "bind", "listen".
Error SocketError(std::string_view op, std::string_view address, std::string_view step,
                  const boost::system::error_code& ec);

}  // namespace tessik::internet
