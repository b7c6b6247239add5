// The sniffer set and the sniffing loop.
#include "tessik/app/dispatcher/sniffer.h"

#include <cstring>

#include "tessik/app/dispatcher/http_sniffer.h"
#include "tessik/app/dispatcher/quic_sniffer.h"
#include "tessik/app/dispatcher/sniff_errors.h"
#include "tessik/app/dispatcher/tls_sniffer.h"
#include "tessik/common/buf/buffer.h"
#include "tessik/common/signal/done.h"

namespace tessik::dispatcher {

Result<SniffResult> SniffBittorrent(std::span<const std::uint8_t> b) {
  if (b.size() < 20) return ErrNoClue();
  static constexpr char kHeader[] = "BitTorrent protocol";
  if (b[0] == 19 && std::memcmp(b.data() + 1, kHeader, 19) == 0) return SniffResult{"bittorrent", ""};
  return Error::New("not bittorrent header");
}

namespace {

Result<SniffResult> sniffHTTPWithAttributes(const session::Context& ctx, std::span<const std::uint8_t> b) {
  if (!ctx.content) return SniffHTTP(b);
  auto& content = *ctx.content;
  if (content.Attributes && !content.Attributes->empty()) return SniffHTTP(b);
  std::map<std::string, std::string> attrs;
  auto r = SniffHTTP(b, &attrs);
  if (!attrs.empty()) content.Attributes = std::make_shared<std::map<std::string, std::string>>(std::move(attrs));
  return r;
}

}  // namespace

Sniffer::Sniffer() {
  entries_ = {
      {sniffHTTPWithAttributes, net::Network::TCP},
      {[](const session::Context&, std::span<const std::uint8_t> b) { return SniffTLS(b); }, net::Network::TCP},
      {[](const session::Context&, std::span<const std::uint8_t> b) { return SniffBittorrent(b); },
       net::Network::TCP},
      {[](const session::Context&, std::span<const std::uint8_t> b) { return SniffQUIC(b); }, net::Network::UDP},
  };
}

Result<SniffResult> Sniffer::Sniff(const session::Context& ctx, std::span<const std::uint8_t> payload,
                                   net::Network network) {
  std::vector<Entry> kept;
  for (auto& e : entries_) {
    if (e.network != network) continue;
    auto r = e.sniff(ctx, payload);
    if (r.Ok()) return r;
    if (IsNoClue(r.error())) {
      kept.push_back(std::move(e));
      continue;
    }
    if (IsNeedMoreData(r.error())) {
      entries_ = {std::move(e)};
      return ErrProtoNeedMoreData();
    }
  }
  entries_ = std::move(kept);
  if (entries_.empty()) return Error::New("unknown content");
  return ErrNoClue();
}

boost::asio::awaitable<Result<SniffResult>> SniffCached(const session::Context& ctx, CachedReader& reader,
                                                        bool metadataOnly, net::Network network,
                                                        std::chrono::nanoseconds budget) {
  // No metadata sniffer exists without fake DNS, so the metadata answer is always "no clue".
  if (metadataOnly) co_return ErrNoClue();
  buf::Buffer payload;  // the reader gives it storage with the first bytes
  Sniffer sniffer;
  int attempts = 0;
  for (;;) {
    if (ctx.cancel && ctx.cancel->IsDone()) co_return Error::Canceled();
    auto started = std::chrono::steady_clock::now();
    Result<std::int32_t> n = co_await reader.Cache(payload, 32768, budget);
    if (!n.Ok()) co_return n.error();
    budget -= std::chrono::steady_clock::now() - started;
    ++attempts;
    if (*n > 0) {
      auto r = sniffer.Sniff(ctx, payload.Room().first(static_cast<std::size_t>(*n)), network);
      if (r.Ok()) co_return r;
      if (IsNeedMoreData(r.error())) {
        --attempts;
      } else if (!IsNoClue(r.error())) {
        co_return r.error();
      }
    }
    if (attempts > 1 || budget <= std::chrono::nanoseconds::zero()) co_return Error::New("timeout on sniffing");
  }
}

}  // namespace tessik::dispatcher
