// SOCKS inbound (see server.h).
#include "tessik/proxy/socks/server.h"

#include <boost/asio/this_coro.hpp>

#include "tessik/common/buf/readers.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/protocol/headers.h"
#include "tessik/core/instance.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/conn_stream.h"
#include "tessik/proxy/http/server.h"
#include "tessik/proxy/socks/handshake.h"
#include "tessik/proxy/socks/udp_dispatcher.h"
#include "tessik/proxy/socks/udp_filter.h"
#include "tessik/proxy/socks/udp_packet.h"

namespace tessik::proxy::socks {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "proxy/socks";

Server::Server(config::SocksServerConfig cfg, std::shared_ptr<features::policy::Manager> policy, bool cone)
    : config_(std::move(cfg)), policyManager_(std::move(policy)), cone_(cone) {
  config::HttpServerConfig httpCfg;
  httpCfg.UserLevel = config_.UserLevel;
  if (config_.AuthType == config::SocksAuthType::PASSWORD) {
    httpCfg.Accounts = config_.Accounts;
    udpFilter_ = std::make_shared<UDPFilter>();
  }
  httpServer_ = std::make_shared<http::Server>(std::move(httpCfg), policyManager_);
}

Result<std::shared_ptr<proxy::Object>> Server::New(const core::CreateContext& cc, const config::SocksServerConfig& cfg) {
  auto policy = cc.instance->GetFeature<features::policy::Manager>();
  if (!policy) return Error::New("policy feature is missing");
  return std::shared_ptr<proxy::Object>(std::make_shared<Server>(cfg, std::move(policy), cc.instance->Cone()));
}

std::vector<net::Network> Server::Network() const {
  if (config_.UdpEnabled) return {net::Network::TCP, net::Network::UDP};
  return {net::Network::TCP};
}

// A plain function: it only picks the coroutine, so no frame of its own waits under the
// connection for as long as it lasts.
asio::awaitable<Error> Server::Process(session::Context ctx, net::Network network,
                                       std::shared_ptr<internet::Connection> conn,
                                       std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  if (ctx.inbound) {
    ctx.inbound->Name = "socks";
    ctx.inbound->CanSpliceCopy = conn->RawSocket() ? 2 : 3;
    auto user = std::make_shared<protocol::MemoryUser>();
    user->level = config_.UserLevel;
    ctx.inbound->User = std::move(user);
  }
  if (network == net::Network::UDP) return handleUDPPayload(std::move(ctx), std::move(conn), std::move(dispatcher));
  return processTCP(std::move(ctx), std::move(conn), std::move(dispatcher));
}

// In a frame of its own: the state machine, its replies and the accounts copied into it are done
// with once the request is known, and the connection's own frame lives as long as the connection.
asio::awaitable<Result<protocol::RequestHeader>> Server::handshake(const session::Context& ctx,
                                                                   internet::Connection& conn, ConnStream& stream) {
  HandshakeConfig hc;
  hc.authType = config_.AuthType;
  hc.accounts = config_.Accounts;
  hc.udpEnabled = config_.UdpEnabled;
  hc.userLevel = config_.UserLevel;
  if (config_.Address) hc.udpAddress = config_.Address->address;
  hc.gatewayAddress = ctx.inbound->Gateway.address;
  hc.gatewayPort = ctx.inbound->Gateway.port;
  hc.localAddress = conn.LocalAddr().address;
  ServerHandshake hs(std::move(hc));

  Error failure;
  for (;;) {
    auto step = hs.Feed(stream.Pending());
    stream.Consume(step.consumed);
    if (!step.reply.empty()) {
      if (Error werr = co_await WriteAll(conn, step.reply); werr && step.status != ServerHandshake::Status::Failed) {
        failure = Error::New("failed to write response").Base(werr);
        break;
      }
    }
    if (step.status == ServerHandshake::Status::Failed) {
      failure = step.err;
      break;
    }
    if (step.status == ServerHandshake::Status::Done) break;
    if (Error rerr = co_await stream.ReadMore(); rerr) {
      failure = hs.IncompleteError(rerr);
      break;
    }
  }
  if (failure) {
    std::string client = ctx.inbound->Source.IsValid() ? ctx.inbound->Source.String() : "";
    if (!client.empty()) {
      auto msg = std::make_shared<log::AccessMessage>();
      msg->From = client;
      msg->To = "";
      msg->Status = "rejected";
      msg->Reason = failure.String();
      log::Record(msg);
    }
    co_return Error::New("failed to read request").Base(failure);
  }
  co_return hs.Request();
}

struct Server::Relay {
  session::Context ctx;
  net::Destination dest;
  buf::Link link;
};

// The connection's frame, alive as long as the connection, holds little more than the link: the
// handshake, the policy, the deadline and the access record are set up in a frame of their own.
asio::awaitable<Error> Server::processTCP(session::Context ctx, std::shared_ptr<internet::Connection> conn,
                                          std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  std::unique_ptr<Relay> relay;
  if (Error err = co_await setUpTCP(std::move(ctx), conn, dispatcher, relay); err || !relay) co_return err;
  auto dispatched = dispatcher->DispatchLink(std::move(relay->ctx), relay->dest, std::move(relay->link));
  relay.reset();
  if (Error err = co_await std::move(dispatched); err) co_return Error::New("failed to dispatch request").Base(err);
  co_return Error();
}

// Everything before the CONNECT request's relay; a plain HTTP request and a UDP association are
// served here to their end (relay stays empty).
asio::awaitable<Error> Server::setUpTCP(session::Context ctx, std::shared_ptr<internet::Connection> conn,
                                        std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                        std::unique_ptr<Relay>& relay) {
  auto ex = co_await asio::this_coro::executor;
  auto policy = policyManager_->ForLevel(config_.UserLevel);
  ConnStream stream(conn);
  stream.SetDeadline(ex, policy.timeouts.Handshake);

  if (Error err = co_await stream.ReadMore(); err) {
    if (err.code() == errors::Code::kEof) {
      log::LogInfo(&ctx, kCaller, {}, "Connection closed immediately, likely health check connection");
      co_return Error();
    }
    co_return Error::New("failed to read from connection").Base(err);
  }
  if (!IsSocksVersionByte(stream.Pending()[0])) {
    log::LogDebug(&ctx, kCaller, {}, "Not Socks request, try to parse as HTTP request");
    stream.ClearDeadline();
    std::vector<std::uint8_t> first(stream.Pending().begin(), stream.Pending().end());
    co_return co_await httpServer_->ProcessWithFirstbyte(ctx, net::Network::TCP, conn, dispatcher, std::move(first));
  }
  if (!ctx.inbound || !ctx.inbound->Gateway.IsValid()) co_return Error::New("inbound gateway not specified");

  Result<protocol::RequestHeader> handshaken = co_await handshake(ctx, *conn, stream);
  if (!handshaken.Ok()) co_return handshaken.error();
  std::string client = ctx.inbound->Source.IsValid() ? ctx.inbound->Source.String() : "";

  const protocol::RequestHeader& request = *handshaken;
  if (request.User) {
    auto user = std::make_shared<protocol::MemoryUser>(*ctx.inbound->User);
    user->email = request.User->email;
    ctx.inbound->User = std::move(user);
  }
  stream.ClearDeadline();

  if (request.Command == protocol::RequestCommand::TCP) {
    net::Destination dest = request.Destination();
    log::LogInfo(&ctx, kCaller, {}, "TCP Connect request to ", dest);
    auto access = std::make_shared<log::AccessMessage>();
    access->From = client;
    access->To = dest.String();
    access->Status = "accepted";
    if (request.User) access->Email = request.User->email;
    ctx = ctx.WithAccessMessage(access);
    if (ctx.inbound->CanSpliceCopy == 2) ctx.inbound->CanSpliceCopy = 1;
    relay = std::make_unique<Relay>();
    relay->link.reader = std::make_shared<PrefixedReader>(stream.TakePending(), buf::NewReader(conn));
    relay->link.writer = buf::NewWriter(conn);
    relay->dest = dest;
    relay->ctx = std::move(ctx);
    co_return Error();
  }

  // UDP ASSOCIATE: the datagrams arrive on the UDP listener; this connection only has to stay open.
  std::unique_ptr<UDPFilter::Entry> allowed;
  if (udpFilter_) allowed = udpFilter_->Add(ctx.inbound->Source.NetAddr());
  stream.Consume(stream.Pending().size());
  for (;;) {
    Error err = co_await stream.ReadMore();
    stream.Consume(stream.Pending().size());
    if (err) co_return err.IsEof() ? Error() : err;
  }
}

asio::awaitable<Error> Server::handleUDPPayload(session::Context ctx, std::shared_ptr<internet::Connection> conn,
                                                std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  auto* datagrams = dynamic_cast<buf::Reader*>(conn.get());
  if (!datagrams) co_return Error::New("UDP connection without datagram reader");
  net::Destination source = ctx.inbound ? ctx.inbound->Source : net::Destination();
  if (udpFilter_ && !udpFilter_->Check(source.NetAddr())) {
    log::LogDebug(&ctx, kCaller, {}, "Unauthorized UDP access from ", source);
    co_return Error();
  }

  // The request of the packet that opened the current link names the source of replies that do
  // not carry their own.
  auto weakConn = std::weak_ptr<internet::Connection>(conn);
  auto udpServer = std::make_shared<UDPDispatcher>(
      dispatcher, [weakConn, ctx](buf::Buffer payload, net::Destination origin) -> asio::awaitable<void> {
        log::LogDebug(&ctx, kCaller, {}, "writing back UDP response with ", payload.Len(), " bytes");
        auto c = weakConn.lock();
        if (!c) co_return;
        protocol::RequestHeader from;
        from.Version = 5;
        from.Command = protocol::RequestCommand::UDP;
        from.Address = origin.address;
        from.Port = origin.port;
        auto datagram = EncodeUDPPacket(from, payload.Bytes());
        if (!datagram) {
          log::LogWarning(&ctx, kCaller, datagram.error(), "failed to write UDP response");
          co_return;
        }
        co_await WriteAll(*c, datagram->Bytes());
      });
  if (source.IsValid()) log::LogInfo(&ctx, kCaller, {}, "client UDP connection from ", source);

  std::optional<net::Destination> coneDest;
  Error result;
  for (;;) {
    auto r = co_await datagrams->ReadMultiBuffer();
    // Relaying lasts only while the host's authenticated association does: once its last one
    // has closed, this run ends and the next datagram meets the check above.
    if (udpFilter_ && !r.mb.NoBuffers() && !udpFilter_->Check(source.NetAddr())) {
      log::LogDebug(&ctx, kCaller, {}, "Unauthorized UDP access from ", source);
      break;
    }
    for (auto& b : r.mb) {
      auto header = DecodeUDPPacket(b);
      if (!header) {
        log::LogInfo(&ctx, kCaller, header.error(), "failed to parse UDP request");
        continue;
      }
      if (b.IsEmpty()) continue;
      net::Destination dest = header->Destination();
      log::LogDebug(&ctx, kCaller, {}, "send packet to ", dest, " with ", b.Len(), " bytes");
      auto access = std::make_shared<log::AccessMessage>();
      access->From = source.String();
      access->To = dest.String();
      access->Status = "accepted";
      session::Context packetCtx = ctx.WithAccessMessage(access);
      b.UDP = std::make_shared<const net::Destination>(dest);
      if (cone_) {
        if (!coneDest) coneDest = dest;
        dest = *coneDest;
      }
      co_await udpServer->Dispatch(packetCtx, dest, std::move(b));
    }
    if (r.err) {
      if (!r.err.IsEof()) result = r.err;
      break;
    }
  }
  udpServer->Close();
  co_return result;
}

Error Register(core::Registry& registry) { return registry.Register<config::SocksServerConfig>(&Server::New); }

}  // namespace tessik::proxy::socks
