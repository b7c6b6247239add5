// SOCKS outbound (see client.h).
#include "tessik/proxy/socks/client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/common/buf/copy.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/signal/activity_timer.h"
#include "tessik/common/signal/done.h"
#include "tessik/common/task/run.h"
#include "tessik/core/instance.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/conn_stream.h"
#include "tessik/proxy/socks/client_handshake.h"
#include "tessik/proxy/socks/udp_packet.h"
#include "tessik/transport/internet/endpoint.h"
#include "tessik/transport/internet/udp/packet_conn.h"

namespace tessik::proxy::socks {

namespace asio = boost::asio;
constexpr std::string_view kCaller = "proxy/socks";

namespace {

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  if (d.count() == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool isWildcard(const net::Address& a) { return a == net::AnyIP() || a == net::AnyIPv6(); }

struct Closer {
  std::shared_ptr<internet::Connection> c;
  ~Closer() {
    if (c) c->Close();
  }
};

asio::awaitable<Error> copyTask(std::shared_ptr<buf::Reader> from, std::shared_ptr<buf::Writer> to,
                                std::shared_ptr<signal::ActivityTimer> timer, std::chrono::nanoseconds after,
                                const char* what) {
  std::vector<buf::DataHandler> handlers;
  handlers.push_back(buf::UpdateActivity(timer));
  Error err = co_await buf::Copy(*from, *to, std::move(handlers));
  timer->SetTimeout(after);
  if (err) co_return Error::New("failed to transport all ", what).Base(err);
  co_return Error();
}

class UDPWriter final : public buf::Writer {
 public:
  UDPWriter(std::shared_ptr<internet::Connection> conn, net::Destination target)
      : conn_(std::move(conn)), target_(target) {}

  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (auto& b : mb) {
      protocol::RequestHeader to;
      to.Command = protocol::RequestCommand::UDP;
      to.Address = b.UDP ? b.UDP->address : target_.address;
      to.Port = b.UDP ? b.UDP->port : target_.port;
      auto packet = EncodeUDPPacket(to, b.Bytes());
      b.Release();
      if (!packet.Ok()) continue;  // larger than one datagram buffer: dropped, never sent cut or empty
      std::span<const std::uint8_t> bytes = packet->Bytes();
      asio::const_buffer piece(bytes.data(), bytes.size());
      net::IoResult r = co_await conn_->WriteAll(std::span<const asio::const_buffer>(&piece, 1));
      if (r.err) co_return r.err;  // the rest of mb is released with it
    }
    co_return Error();
  }

 private:
  std::shared_ptr<internet::Connection> conn_;
  net::Destination target_;
};

class UDPReader final : public buf::Reader {
 public:
  explicit UDPReader(std::shared_ptr<internet::Connection> conn) : conn_(std::move(conn)) {
    internet::Connection* c = conn_.get();
    if (auto* counted = dynamic_cast<internet::CounterConnection*>(c)) {
      counter_ = counted->ReadCounter;
      c = counted->Inner().get();
    }
    packets_ = dynamic_cast<internet::PacketConnWrapper*>(c);
  }

  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    for (;;) {
      buf::Buffer b = buf::Buffer::New();
      std::size_t n = 0;
      if (packets_) {
        internet::Datagram d = co_await packets_->ReadFrom(b.Room());
        if (d.err) co_return buf::ReadResult{buf::MultiBuffer(), d.err};
        // The socket is not connected: anyone may send to it, and only the relay speaks for the flow.
        if (d.from != packets_->Dest) continue;
        if (counter_) counter_->Add(static_cast<std::int64_t>(d.n));
        n = d.n;
      } else {
        net::IoResult r = co_await conn_->ReadSome(b.Room());
        if (r.err) co_return buf::ReadResult{buf::MultiBuffer(), r.err};
        n = r.n;
      }
      if (Error err = b.Commit(static_cast<std::int32_t>(n)); err) co_return buf::ReadResult{buf::MultiBuffer(), err};
      auto source = DecodeUDPPacket(b);
      if (!source.Ok()) co_return buf::ReadResult{buf::MultiBuffer(), source.error()};
      b.UDP = std::make_shared<net::Destination>(source->Destination());
      co_return buf::ReadResult{buf::MultiBuffer(std::move(b)), Error()};
    }
  }

 private:
  std::shared_ptr<internet::Connection> conn_;
  internet::PacketConnWrapper* packets_ = nullptr;
  std::shared_ptr<stats::Counter> counter_;
};

}  // namespace

std::shared_ptr<buf::Writer> NewUDPWriter(std::shared_ptr<internet::Connection> conn, net::Destination target) {
  return std::make_shared<UDPWriter>(std::move(conn), target);
}

std::shared_ptr<buf::Reader> NewUDPReader(std::shared_ptr<internet::Connection> conn) {
  return std::make_shared<UDPReader>(std::move(conn));
}

Result<std::shared_ptr<Client>> Client::New(const config::SocksClientConfig& cfg,
                                            std::shared_ptr<features::policy::Manager> policy) {
  const auto& s = cfg.Server;
  if (!s.Address.IsValid()) return Error::New("no target server found");
  ServerEndpoint server;
  server.destination = net::Destination{s.Address.address, s.Port, net::Network::TCP};
  if (s.Port == 0) return Error::New("failed to get server spec").Base(Error::New("server port is 0"));
  if (s.user) {
    const auto& a = s.user->account;
    // The sub-negotiation has one length byte for each: longer ones would be sent cut and wrong.
    if (a.Username.size() > kMaxCredentialLength || a.Password.size() > kMaxCredentialLength)
      return Error::New("failed to get server spec")
          .Base(Error::New("SOCKS user name or password longer than 255 bytes"));
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = std::make_shared<Account>(a.Username, a.Password);
    user->email = s.user->Email;
    user->level = s.user->Level;
    server.user = std::move(user);
  }
  return std::make_shared<Client>(std::move(server), std::move(policy));
}

asio::awaitable<Error> Client::Process(session::Context ctx, buf::Link link, std::shared_ptr<internet::Dialer> dialer) {
  if (!ctx.outbounds || ctx.outbounds->empty() || !ctx.outbounds->back().Target.IsValid())
    co_return Error::New("target not specified.");
  auto outbounds = ctx.outbounds;
  session::Outbound& ob = outbounds->back();
  ob.Name = "socks";
  ob.CanSpliceCopy = 2;
  const net::Destination target = ob.Target;

  std::shared_ptr<internet::Connection> conn;
  std::vector<Error> attempts;
  for (auto pause : kRetryPauses) {
    auto r = co_await dialer->Dial(ctx, server_.destination);
    if (r.Ok()) {
      conn = std::move(*r);
      break;
    }
    if (attempts.empty() || attempts.back().String() != r.error().String()) attempts.push_back(r.error());
    co_await sleepFor(pause);
  }
  if (!conn) {
    attempts.push_back(Error::New("all retry attempts failed"));
    co_return Error::New("failed to find an available destination").Base(Error::Multi(std::move(attempts)));
  }
  Closer closeTcp{conn};

  auto policy = policyManager_->ForLevel(server_.user ? server_.user->level : 0);

  protocol::RequestHeader request;
  request.Version = 5;
  request.Command = target.network == net::Network::UDP ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  request.Address = target.address;
  request.Port = target.port;
  request.User = server_.user;

  auto ex = co_await asio::this_coro::executor;
  ConnStream stream(conn);
  stream.SetDeadline(ex, policy.timeouts.Handshake);
  Error failure;
  std::optional<protocol::RequestHeader> relay;
  {
    auto made = ClientHandshake::New(request);
    if (!made.Ok()) {
      failure = made.error();
    } else {
      ClientHandshake& hs = *made;
      failure = co_await WriteAll(*conn, hs.Start());
      while (!failure) {
        auto step = hs.Feed(stream.Pending());
        stream.Consume(step.consumed);
        if (step.status == ClientHandshake::Status::Failed) {
          failure = step.err;
          break;
        }
        if (!step.send.empty()) failure = co_await WriteAll(*conn, step.send);
        if (failure || step.status == ClientHandshake::Status::Done) break;
        if (Error rerr = co_await stream.ReadMore(); rerr) failure = hs.IncompleteError(rerr);
      }
      if (!failure) relay = hs.UDPRelay();
    }
  }
  if (failure) {
    conn->Close();
    co_return Error::New("failed to establish connection to server").Base(failure).AtWarning();
  }
  stream.ClearDeadline();

  auto cancel = std::make_shared<signal::Done>();
  auto timer = signal::CancelAfterInactivity(signal::NewAsioScheduler(ex), [cancel] { cancel->Close(); },
                                             policy.timeouts.ConnectionIdle);

  std::shared_ptr<buf::Writer> toServer;
  std::shared_ptr<buf::Reader> fromServer;
  std::shared_ptr<internet::Connection> udpConn;
  if (request.Command == protocol::RequestCommand::UDP) {
    net::Destination relayDest{relay ? relay->Address : net::Address(), relay ? relay->Port : net::Port(0),
                               net::Network::UDP};
    // A relay announced as "any address" lives at the server's own address.
    if (!relayDest.address.IsValid() || isWildcard(relayDest.address)) relayDest.address = server_.destination.address;
    auto r = co_await dialer->Dial(ctx, relayDest);
    if (!r.Ok()) {
      conn->Close();
      timer->SetTimeout(signal::Duration(0));
      co_return Error::New("failed to create UDP connection").Base(r.error());
    }
    udpConn = std::move(*r);
    toServer = NewUDPWriter(udpConn, target);
    fromServer = NewUDPReader(udpConn);
    log::LogInfo(&ctx, kCaller, {}, "UDP relay at ", relayDest, " for ", target);
  } else {
    toServer = buf::NewWriter(conn);
    // Bytes the server sent right after its reply belong to the response.
    fromServer = std::make_shared<PrefixedReader>(stream.TakePending(), buf::NewReader(conn));
    log::LogInfo(&ctx, kCaller, {}, "tunneling request to ", target, " via ", server_.destination.NetAddr());
  }
  Closer closeUdp{udpConn};

  std::vector<task::Task> tasks;
  tasks.push_back([r = link.reader, toServer, timer, d = policy.timeouts.DownlinkOnly] {
    return copyTask(r, toServer, timer, d, "request");
  });
  tasks.push_back(task::OnSuccess(
      [outbounds, fromServer, w = link.writer, timer, d = policy.timeouts.UplinkOnly]() -> asio::awaitable<Error> {
        outbounds->back().CanSpliceCopy = 1;
        co_return co_await copyTask(fromServer, w, timer, d, "response");
      },
      task::Close(link.writer)));
  Error err = co_await task::Run(cancel, std::move(tasks));
  timer->SetTimeout(signal::Duration(0));
  if (err) co_return Error::New("connection ends").Base(err);
  co_return Error();
}

Error RegisterClient(core::Registry& registry) {
  return registry.Register<config::SocksClientConfig>(
      [](const core::CreateContext& cc, const config::SocksClientConfig& cfg) -> Result<std::shared_ptr<proxy::Object>> {
        auto policy = cc.instance->GetFeature<features::policy::Manager>();
        if (!policy) return Error::New("policy feature is missing");
        auto client = Client::New(cfg, std::move(policy));
        if (!client.Ok()) return client.error();
        return std::shared_ptr<proxy::Object>(std::move(*client));
      });
}

}  // namespace tessik::proxy::socks
