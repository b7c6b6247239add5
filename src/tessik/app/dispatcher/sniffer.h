// The sniffer set of one connection: the content sniffers in their fixed order, narrowed round by
// round to those that may still match, and the time-boxed sniffing loop over a cached reader.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "tessik/app/dispatcher/cached_reader.h"
#include "tessik/app/dispatcher/sniff_result.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/net/network.h"
#include "tessik/common/session/session.h"

namespace tessik::dispatcher {

// Byte 19 and "BitTorrent protocol": "bittorrent"; fewer than 20 bytes: no clue.
Result<SniffResult> SniffBittorrent(std::span<const std::uint8_t> b);

class Sniffer {
 public:
  using Func = std::function<Result<SniffResult>(const session::Context&, std::span<const std::uint8_t>)>;
  struct Entry {
    Func sniff;
    net::Network network;
  };

  Sniffer();
  // A result; ErrNoClue (keep trying); ErrProtoNeedMoreData (only that sniffer is kept); or
  // "unknown content" when no sniffer is left.
  Result<SniffResult> Sniff(const session::Context& ctx, std::span<const std::uint8_t> payload, net::Network network);

 private:
  std::vector<Entry> entries_;
};

inline constexpr std::chrono::milliseconds kSniffBudget{200};

// Reads through the cached reader for at most the budget and two undecided rounds.
boost::asio::awaitable<Result<SniffResult>> SniffCached(const session::Context& ctx, CachedReader& reader,
                                                        bool metadataOnly, net::Network network,
                                                        std::chrono::nanoseconds budget = kSniffBudget);

}  // namespace tessik::dispatcher
