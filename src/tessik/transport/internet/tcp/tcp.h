// The TCP transport: its dial (system dial, then the security layer) and its listener with the
// accept loop.
#pragma once

#include "tessik/transport/internet/dial.h"

namespace tessik::internet::tcp {

boost::asio::awaitable<ConnResult> Dial(session::Context ctx, net::Destination dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings);

// "failed to listen TCP on " address ":" port with the platform's message as the cause.
Result<std::shared_ptr<Listener>> ListenTCP(const session::Context& ctx, const net::Address& address, net::Port port,
                                            const MemoryStreamConfig& settings, ConnHandler handler);

}  // namespace tessik::internet::tcp
