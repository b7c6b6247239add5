// Direct exit UDP writer and reader (see packet_io.h).
#include "tessik/proxy/freedom/packet_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tessik/common/buf/readers.h"
#include "tessik/common/log/logging.h"
#include "tessik/transport/internet/endpoint.h"
#include "tessik/transport/internet/lookup.h"
#include "tessik/transport/internet/udp/packet_conn.h"

namespace tessik::proxy::freedom {

namespace asio = boost::asio;
using asio::ip::udp;
// Relays the UDP datagrams of one flow over a socket that can reach many peers. The factories look
// under the connection for that socket and fall back to the general buffer writer and reader when
// there is none. The writer takes each buffer's destination, applies the override, turns a domain
// into an address through the flow's cache and sends; the reader takes one datagram at a time and
// labels it with its sender. Both bypass the counting wrapper, so they add to its counters
// themselves.
constexpr std::string_view kCaller = "proxy/freedom";

namespace {

// The unconnected socket under a connection, looking through a counting wrapper.
struct Unwrapped {
  internet::PacketConnWrapper* packets = nullptr;
  internet::CounterConnection* counted = nullptr;
};

// Looks through one counting wrapper at most. A null packets tells the factories to fall back.
// Both pointers are borrowed and stay valid only while the connection lives.
Unwrapped unwrap(internet::Connection& conn) {
  Unwrapped u;
  internet::Connection* c = &conn;
  if (auto* counted = dynamic_cast<internet::CounterConnection*>(c)) {
    u.counted = counted;
    c = counted->Inner().get();
  }
  u.packets = dynamic_cast<internet::PacketConnWrapper*>(c);
  return u;
}

bool isWildcard(const net::Address& a) { return a == net::AnyIP() || a == net::AnyIPv6(); }

// Domain -> address for one flow. The first store wins, so the request task and anyone racing it
// agree on one address per domain.
class ResolvedUDPAddr {
 public:
  std::optional<net::Address> Get(const std::string& domain) {
    std::lock_guard lock(mu_);
    auto it = m_.find(domain);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  net::Address Store(const std::string& domain, net::Address addr) {
    std::lock_guard lock(mu_);
    auto it = m_.find(domain);
    if (it != m_.end()) return it->second;
    if (m_.size() < kMaxResolvedDomains) m_.emplace(domain, addr);
    return addr;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, net::Address> m_;
};

// The endpoint a socket can send to: an IPv6 socket reaches IPv4 peers through their mapped
// address; an IPv4 socket cannot reach IPv6 peers at all.
std::optional<udp::endpoint> reachable(bool v6socket, const net::Address& a, net::Port port) {
  auto ip = internet::ToAsioAddress(a);
  if (!ip) return std::nullopt;
  if (ip->is_v6() && !v6socket) return std::nullopt;
  if (ip->is_v4() && v6socket) *ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip->to_v4());
  return udp::endpoint(*ip, port);
}

class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(std::shared_ptr<internet::Connection> conn, internet::PacketConnWrapper* packets,
               std::shared_ptr<stats::Counter> counter, config::DomainStrategy strategy, net::Destination udpOverride,
               std::shared_ptr<ResolvedUDPAddr> resolved)
      : conn_(std::move(conn)), packets_(packets), counter_(std::move(counter)), strategy_(strategy),
        udpOverride_(std::move(udpOverride)), resolved_(std::move(resolved)) {
    // If the local endpoint cannot be read, localAddr_ stays unset and the socket counts as IPv4,
    // so IPv6 destinations are dropped.
    boost::system::error_code ec;
    auto local = packets_->PacketConn.local_endpoint(ec);
    if (!ec) {
      localAddr_ = internet::FromAsioAddress(local.address());
      v6socket_ = local.address().is_v6();
    }
  }

  // Sends the buffers one after another, in order. A destination that cannot be used costs only
  // its own datagram, while a send error ends the call.
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (auto& b : mb) {
      if (b.IsEmpty()) continue;
      std::optional<udp::endpoint> to;
      if (b.UDP) {
        net::Destination dest = ApplyOverride(*b.UDP, udpOverride_);
        auto found = co_await endpointFor(dest);
        to = found;
        if (!to) {
          b.Release();
          continue;
        }
      } else {
        // A buffer without a destination goes to the dialled peer; Process has already applied the
        // override before dialling.
        to = packets_->Dest;
      }
      net::IoResult r = co_await packets_->WriteTo(b.Bytes(), *to);
      b.Release();
      if (r.err) co_return r.err;  // the rest is released with mb
      // WriteTo is called beneath the counting wrapper, so without this line the bytes would go
      // uncounted.
      if (counter_) counter_->Add(static_cast<std::int64_t>(r.n));
    }
    co_return Error();
  }

 private:
  // None drops the datagram: a domain that does not resolve, or an address of a family this
  // socket cannot reach.
  buf::awaitable<std::optional<udp::endpoint>> endpointFor(net::Destination dest) {
    if (!dest.address.IsDomain()) co_return reachable(v6socket_, dest.address, dest.port);
    const std::string domain = dest.address.Domain();
    std::optional<net::Address> ip = resolved_->Get(domain);
    if (!ip) {
      std::optional<net::Address> fresh = co_await resolve(domain, dest.port);
      if (!fresh) co_return std::nullopt;
      // The lookup suspends, and another store may have come first; taking the result of Store
      // keeps the whole flow on one address.
      ip = resolved_->Store(domain, *fresh);
    }
    co_return reachable(v6socket_, *ip, dest.port);
  }

  // Tries the configured strategy first and then the system resolver, unless the strategy is a
  // forced one. An address is returned only if this socket can reach it, so the cache is not
  // filled with one of the wrong family.
  buf::awaitable<std::optional<net::Address>> resolve(const std::string& domain, net::Port port) {
    internet::StrategyTraits traits = internet::TraitsOf(strategy_);
    if (traits.resolves) {
      auto ips = co_await internet::LookupForIP(domain, strategy_, localAddr_);
      if (ips.Ok()) {
        // Port 0 is a filler here, as only the address family decides whether the socket can reach
        // it.
        for (const auto& a : *ips)
          if (reachable(v6socket_, a, 0)) co_return a;
      }
      if (traits.force) {
        log::LogDebug(nullptr, kCaller, ips.error(), "failed to resolve UDP domain ", domain);
        co_return std::nullopt;
      }
    }
    udp::resolver resolver(co_await asio::this_coro::executor);
    // The error comes back as a value, so a failed lookup drops one datagram instead of throwing
    // out of the write.
    auto [ec, results] = co_await resolver.async_resolve(domain, std::to_string(port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      for (const auto& e : results) {
        net::Address a = internet::FromAsioAddress(e.endpoint().address());
        if (reachable(v6socket_, a, 0)) co_return a;
      }
    }
    log::LogDebug(nullptr, kCaller, Error::FromCode(ec), "failed to resolve UDP domain ", domain);
    co_return std::nullopt;
  }

  std::shared_ptr<internet::Connection> conn_;  // owns packets_
  internet::PacketConnWrapper* packets_;
  std::shared_ptr<stats::Counter> counter_;
  config::DomainStrategy strategy_;
  net::Destination udpOverride_;
  std::shared_ptr<ResolvedUDPAddr> resolved_;
  net::Address localAddr_;
  bool v6socket_ = false;
};

class PacketReader final : public buf::Reader {
 public:
  PacketReader(std::shared_ptr<internet::Connection> conn, internet::PacketConnWrapper* packets,
               std::shared_ptr<stats::Counter> counter, bool overridden, net::Address initUnchanged)
      : conn_(std::move(conn)), packets_(packets), counter_(std::move(counter)), isOverridden_(overridden),
        initUnchangedAddr_(std::move(initUnchanged)),
        initChangedAddr_(internet::FromAsioAddress(packets_->Dest.address())) {}

  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult out;
    for (;;) {
      buf::Buffer b = buf::Buffer::New();
      internet::Datagram d = co_await packets_->ReadFrom(b.Room());
      // Each call delivers at most one datagram, so no received bytes are lost when an error is
      // returned.
      if (d.err) {
        out.err = d.err;
        co_return out;
      }
      // An empty datagram carries nothing to relay; it must not read as the end of the flow.
      if (d.n == 0) continue;
      (void)b.Commit(static_cast<std::int32_t>(d.n));
      // With an override in force the buffer stays unmarked, since the sender need not be the
      // address the client named.
      if (!isOverridden_) {
        net::Destination from = internet::FromUdpEndpoint(d.from);
        if (from.address == initChangedAddr_) from.address = initUnchangedAddr_;
        b.UDP = std::make_shared<const net::Destination>(std::move(from));
      }
      if (counter_) counter_->Add(static_cast<std::int64_t>(d.n));
      out.mb.PushBack(std::move(b));
      co_return out;
    }
  }

 private:
  std::shared_ptr<internet::Connection> conn_;  // owns packets_
  internet::PacketConnWrapper* packets_;
  std::shared_ptr<stats::Counter> counter_;
  bool isOverridden_;
  net::Address initUnchangedAddr_;
  net::Address initChangedAddr_;
};

// A wildcard address counts as an override here, unlike in ApplyOverride; Process filters
// wildcards out beforehand, so for its calls the two agree.
bool overrides(const net::Destination& o) { return o.address.IsValid() || o.port != 0; }

}  // namespace

net::Destination ApplyOverride(net::Destination dest, const net::Destination& o) {
  if (o.address.IsValid() && !isWildcard(o.address)) dest.address = o.address;
  if (o.port != 0) dest.port = o.port;
  return dest;
}

std::shared_ptr<buf::Writer> NewPacketWriter(std::shared_ptr<internet::Connection> conn,
                                             config::DomainStrategy strategy, net::Destination udpOverride,
                                             net::Destination dialled) {
  // Must come before conn is moved away; the writer then owns the connection, which keeps the
  // borrowed pointers valid.
  Unwrapped u = unwrap(*conn);
  if (!u.packets) return std::make_shared<buf::SequentialWriter>(std::move(conn));
  auto resolved = std::make_shared<ResolvedUDPAddr>();
  // Seeds the cache with the address the dial chose. Otherwise the first datagram naming that
  // domain would be looked up again and could go to a different peer, whose replies the reader
  // would not show under the domain.
  if (dialled.address.IsDomain())
    resolved->Store(dialled.address.Domain(), internet::FromAsioAddress(u.packets->Dest.address()));
  auto counter = u.counted ? u.counted->WriteCounter : nullptr;
  return std::make_shared<PacketWriter>(std::move(conn), u.packets, std::move(counter), strategy,
                                        std::move(udpOverride), std::move(resolved));
}

std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<internet::Connection> conn,
                                             net::Destination udpOverride, net::Destination dialled) {
  Unwrapped u = unwrap(*conn);
  if (!u.packets) return std::make_shared<buf::PacketReader>(std::move(conn));
  auto counter = u.counted ? u.counted->ReadCounter : nullptr;
  return std::make_shared<PacketReader>(std::move(conn), u.packets, std::move(counter), overrides(udpOverride),
                                        dialled.address);
}

}  // namespace tessik::proxy::freedom
