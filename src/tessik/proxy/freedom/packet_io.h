// The direct exit's UDP writer and reader. Over the unconnected socket of a UDP dial each buffer
// goes to its own destination (domains resolved once per flow and cached) and each reply is
// marked with its sender, so one flow serves a full-cone association. Other connections get one
// datagram per buffer to and from the dialled peer.
#pragma once

#include <memory>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/destination.h"
#include "tessik/core/config/proxy_settings.h"
#include "tessik/transport/internet/connection.h"

namespace tessik::proxy::freedom {

// Most domains one flow remembers; further ones are resolved on every datagram instead, so a
// client naming endless domains cannot grow the flow's memory.
inline constexpr std::size_t kMaxResolvedDomains = 256;

// udpOverride: the destination override as it applies (an absent address or port 0 leaves that
// part alone). dialled: the destination as the dial was given it, possibly a domain.
std::shared_ptr<buf::Writer> NewPacketWriter(std::shared_ptr<internet::Connection> conn,
                                             config::DomainStrategy strategy, net::Destination udpOverride,
                                             net::Destination dialled);
// Unless an override applies, replies are marked with their sender; the address the dial
// resolved a domain to is shown as that domain.
std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<internet::Connection> conn,
                                             net::Destination udpOverride, net::Destination dialled);

// Applies the override: a valid address other than a wildcard, and a nonzero port.
net::Destination ApplyOverride(net::Destination dest, const net::Destination& udpOverride);

}  // namespace tessik::proxy::freedom
