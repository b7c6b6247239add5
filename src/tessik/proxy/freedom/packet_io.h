// The direct exit's UDP writer and reader over a dialled UDP connection: one datagram per
// buffer; replies are marked with the peer they came from.
#pragma once

#include <memory>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/destination.h"
#include "tessik/transport/internet/connection.h"

namespace tessik::proxy::freedom {

// Sends each buffer as one datagram.
std::shared_ptr<buf::Writer> NewPacketWriter(std::shared_ptr<internet::Connection> conn, net::Destination dialled,
                                             bool overridden);
// Receives one datagram per read. Unless the destination was overridden, each buffer is marked
// with its origin: the dialled destination as the session named it (a domain stays a domain).
std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<internet::Connection> conn, net::Destination original,
                                             net::Destination dialled, bool overridden);

}  // namespace tessik::proxy::freedom
