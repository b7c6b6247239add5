// HTTP proxy inbound (see server.h).
#include "tessik/proxy/http/server.h"

#include <boost/asio/this_coro.hpp>

#include "tessik/common/buf/readers.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/signal/done.h"
#include "tessik/common/task/run.h"
#include "tessik/core/instance.h"
#include "tessik/features/policy/policy.h"
#include "tessik/proxy/conn_stream.h"
#include "tessik/proxy/http/parser.h"
#include "tessik/proxy/http/rules.h"
#include "tessik/proxy/http/target.h"
#include "tessik/proxy/http/wire.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::proxy::http {

namespace asio = boost::asio;
// Serves proxy requests on one client connection, one after another. Process hands over to
// ProcessWithFirstbyte, whose loop reads a head, checks the login, works out the destination and
// then either tunnels a CONNECT or exchanges one plain request. A plain exchange runs writeRequest
// and writeResponse as two tasks over a dispatched link, and they report to each other and to the
// loop through a shared Exchange. The loop goes round again only if the client asked for it, the
// response has a known length and the request was sent completely. Bytes read beyond one message
// stay pending in the client stream for the next step.
constexpr std::string_view kCaller = "proxy/http";
// An interim (1xx) response head larger than this is refused.
constexpr std::size_t kInterimLimit = 1024;

namespace {

// What a plain exchange tells the connection loop.
enum class Next { WaitAnother, End };

// Shared by both tasks of an exchange. writeRequest sets requestDone after its last write,
// writeResponse reads it once the response is out, and the loop reads next when both tasks have
// been run.
struct Exchange {
  Next next = Next::WaitAnother;
  bool requestDone = false;
};

// Reads a link's reader into a byte buffer for the response parser.
class LinkBytes {
 public:
  explicit LinkBytes(std::shared_ptr<buf::Reader> r) : reader_(std::move(r)) {}
  std::span<const std::uint8_t> Pending() const { return pending_; }
  // n must not exceed the pending size. Erasing invalidates spans taken from Pending, so whatever
  // is needed from them must be copied first.
  void Consume(std::size_t n) { pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n)); }
  asio::awaitable<Error> ReadMore() {
    if (ended_) co_return Error::Eof();
    auto r = co_await reader_->ReadMultiBuffer();
    for (const auto& b : r.mb) pending_.insert(pending_.end(), b.Bytes().begin(), b.Bytes().end());
    if (r.err) ended_ = r.err;
    // When bytes and the end arrive together, the call reports success so that the bytes get
    // parsed; the next call reports Eof without touching the reader.
    if (!r.mb.IsEmpty()) co_return Error();
    co_return r.err ? r.err : Error();
  }

 private:
  std::shared_ptr<buf::Reader> reader_;
  std::vector<std::uint8_t> pending_;
  Error ended_;
};

// Only pipe ends are interrupted; for a reader or writer of another kind the cast gives null and
// it is left as it is.
void interruptLink(const buf::Link& link) {
  if (auto* r = dynamic_cast<pipe::Reader*>(link.reader.get())) r->Interrupt();
  if (auto* w = dynamic_cast<pipe::Writer*>(link.writer.get())) w->Interrupt();
}

buf::MultiBuffer bytesMB(std::string_view s) {
  return buf::MergeBytes(buf::MultiBuffer(),
                         std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Sends the request head, then the body as the parser decodes it, framed again as announced.
asio::awaitable<Error> writeRequest(std::shared_ptr<ConnStream> client, std::shared_ptr<RequestParser> parser,
                                    RequestHead forwarded, std::shared_ptr<buf::Writer> writer,
                                    std::shared_ptr<Exchange> ex) {
  if (Error err = co_await writer->WriteMultiBuffer(bytesMB(SerializeRequestHead(forwarded))); err) co_return err;
  bool chunked = forwarded.framing == BodyFraming::Chunked;
  // The 16 bytes held back from kSize leave room for the chunk header and end mark put around a
  // piece.
  std::vector<std::uint8_t> out(buf::kSize - 16);
  while (!parser->Done()) {
    auto step = parser->PutBody(client->Pending(), out);
    client->Consume(step.consumed);
    if (step.err) co_return step.err;
    if (step.produced > 0) {
      std::string piece;
      // Chunks follow the decoded pieces, not the client's own chunks: two chunks of 3 and 4 bytes
      // decoded in one step go out as one of 7.
      if (chunked) piece = ChunkHeader(step.produced);
      piece.append(reinterpret_cast<const char*>(out.data()), step.produced);
      if (chunked) piece.append(kChunkEnd);
      if (Error err = co_await writer->WriteMultiBuffer(bytesMB(piece)); err) co_return err;
    }
    // Reads only when the parser is out of input. If it stopped because out was full, pending
    // bytes are decoded first, as the client may have nothing more to send.
    if (step.needMore) {
      if (Error err = co_await client->ReadMore(); err) co_return err;
    }
  }
  // Reached only after the parser finished the body. An error returns earlier without the last
  // chunk, so the origin cannot take a cut body for a complete one.
  if (chunked) {
    if (Error err = co_await writer->WriteMultiBuffer(bytesMB(kLastChunk)); err) co_return err;
  }
  ex->requestDone = true;
  co_return Error();
}

// Reads interim and final responses from the link and writes them to the client.
asio::awaitable<Error> writeResponse(session::Context ctx, std::shared_ptr<net::Conn> conn, bool headRequest,
                                     bool clientKeepAlive, std::string host, std::shared_ptr<buf::Reader> reader,
                                     std::shared_ptr<Exchange> ex) {
  LinkBytes in(std::move(reader));
  ResponseParser parser;
  Error headErr;
  for (;;) {
    // A parser handles one message, so every interim response needs a fresh one, and SkipBody has
    // to be set again before it sees any bytes.
    parser = ResponseParser();
    if (headRequest) parser.SkipBody();
    std::string raw;
    while (!parser.HeadDone()) {
      auto step = parser.PutHead(in.Pending());
      // Keeps the head as received, so that an interim response can be relayed byte for byte; this
      // must come before Consume erases the bytes.
      raw.append(reinterpret_cast<const char*>(in.Pending().data()), step.consumed);
      in.Consume(step.consumed);
      if (step.err) {
        headErr = step.err;
        break;
      }
      if (parser.HeadDone()) break;
      if (Error err = co_await in.ReadMore(); err) {
        headErr = err;
        break;
      }
      // A read that brings neither an error nor bytes counts as a lost upstream, which also keeps
      // this loop from spinning.
      if (in.Pending().empty()) {
        headErr = Error::UnexpectedEof();
        break;
      }
    }
    if (headErr) break;
    unsigned status = parser.Head().status;
    // 101 is the one code below 200 treated as final. A 100 or 103 is relayed below and the loop
    // then waits for the next head.
    if (status >= 200 || status == 101) break;
    if (raw.size() > kInterimLimit) {
      headErr = Error::New("too big http 1xx response");
      break;
    }
    if (Error err = co_await WriteAll(*conn, raw); err) co_return Error::New("failed to write response").Base(err);
  }
  if (headErr) {
    log::LogWarning(&ctx, kCaller, headErr, "failed to read response from ", host);
    // The client gets its answer here, so the task returns no error and ends the connection
    // through next. The write result is not needed, as the connection ends either way.
    co_await WriteAll(*conn, kServiceUnavailable);
    ex->next = Next::End;
    co_return Error();
  }

  bool keepAlive = false;
  ResponseHead out = ClientResponse(parser.Head(), clientKeepAlive, keepAlive);
  // The client has been told "close", and for a body of unknown length the close is what marks its
  // end.
  if (!keepAlive) ex->next = Next::End;
  if (Error err = co_await WriteAll(*conn, SerializeResponseHead(out)); err) {
    co_return Error::New("failed to write response").Base(err).AtWarning();
  }
  std::vector<std::uint8_t> body(buf::kSize);
  // The client receives decoded bytes without chunk framing, matching the head from
  // ClientResponse. A response without a body is already Done and skips the loop.
  while (!parser.Done()) {
    auto step = parser.PutBody(in.Pending(), body);
    in.Consume(step.consumed);
    if (step.err) co_return Error::New("failed to read response body").Base(step.err);
    if (step.produced > 0) {
      if (Error err = co_await WriteAll(*conn, std::span<const std::uint8_t>(body.data(), step.produced)); err) {
        co_return Error::New("failed to write response").Base(err).AtWarning();
      }
    }
    if (step.needMore && !parser.Done()) {
      Error err = co_await in.ReadMore();
      if (err) {
        if (!err.IsEof()) co_return Error::New("failed to read response body").Base(err);
        if (in.Pending().empty()) {
          // PutEof completes an UntilClose body, after which the loop ends; a Length or chunked
          // body cut short comes back as an error.
          if (Error eof = parser.PutEof(); eof) co_return Error::New("failed to read response body").Base(eof);
        }
      }
    }
  }
  // A client still sending a body the origin did not wait for leaves the framing of what follows
  // unknown: the connection cannot carry another request.
  if (!ex->requestDone) {
    ex->next = Next::End;
    // writeRequest may still be reading from this connection, and Process goes on only after
    // task::Run returns, so the close is done here.
    conn->Close();
  }
  co_return Error();
}

}  // namespace

Server::Server(config::HttpServerConfig cfg, std::shared_ptr<features::policy::Manager> policy)
    : config_(std::move(cfg)), policyManager_(std::move(policy)) {}

Result<std::shared_ptr<proxy::Object>> Server::New(const core::CreateContext& cc, const config::HttpServerConfig& cfg) {
  auto policy = cc.instance->GetFeature<features::policy::Manager>();
  // Refusing to build without a policy manager lets the request path use policyManager_ without a
  // null check.
  if (!policy) return Error::New("policy feature is missing");
  return std::shared_ptr<proxy::Object>(std::make_shared<Server>(cfg, std::move(policy)));
}

std::vector<net::Network> Server::Network() const { return {net::Network::TCP, net::Network::UNIX}; }

asio::awaitable<Error> Server::Process(session::Context ctx, net::Network network,
                                       std::shared_ptr<internet::Connection> conn,
                                       std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  co_return co_await ProcessWithFirstbyte(std::move(ctx), network, std::move(conn), std::move(dispatcher), {});
}

asio::awaitable<Error> Server::ProcessWithFirstbyte(session::Context ctx, net::Network network,
                                                    std::shared_ptr<internet::Connection> conn,
                                                    std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                                    std::vector<std::uint8_t> first) {
  // The lines below write through ctx.inbound, so a context that comes without one gets a new one
  // first.
  if (!ctx.inbound) ctx = ctx.WithInbound(std::make_shared<session::Inbound>());
  ctx.inbound->Name = "http";
  ctx.inbound->CanSpliceCopy = conn->RawSocket() ? 2 : 3;
  {
    auto user = std::make_shared<protocol::MemoryUser>();
    user->level = config_.UserLevel;
    ctx.inbound->User = std::move(user);
  }
  auto executor = co_await asio::this_coro::executor;
  auto policy = policyManager_->ForLevel(config_.UserLevel);
  // Created once for all requests: bytes of a following request that were read along with the
  // current one stay pending here for the next round.
  auto client = std::make_shared<ConnStream>(conn, std::move(first));
  std::string clientAddr = ctx.inbound->Source.IsValid() ? ctx.inbound->Source.String() : "";

  for (;;) {
    // Set anew for each request, so the wait for the next head on a kept connection falls under
    // the Handshake limit too. It is cleared before dispatch, since a body or tunnel may last
    // longer.
    client->SetDeadline(executor, policy.timeouts.Handshake);
    auto parser = std::make_shared<RequestParser>();
    Error readErr;
    while (!parser->HeadDone()) {
      auto step = parser->PutHead(client->Pending());
      client->Consume(step.consumed);
      if (step.err) {
        readErr = step.err.AtWarning();
        break;
      }
      if (parser->HeadDone()) break;
      if (Error err = co_await client->ReadMore(); err) {
        // An end of input or a read timeout is how an idle kept connection normally finishes, so
        // neither is raised to a warning, here or in the wrapping error below.
        bool quiet = err.IsEof() || err.Is(errors::Code::kReadTimeout);
        readErr = quiet ? err : err.AtWarning();
        break;
      }
    }
    if (readErr) {
      Error out = Error::New("failed to read http request").Base(readErr);
      if (!readErr.IsEof() && !readErr.Is(errors::Code::kReadTimeout)) out = out.AtWarning();
      co_return out;
    }
    RequestHead head = parser->Head();

    if (!config_.Accounts.empty()) {
      auto user = CheckProxyAuthorization(head.headers.Get("Proxy-Authorization"), config_.Accounts);
      if (!user) {
        client->ClearDeadline();
        co_return co_await WriteAll(*conn, kProxyAuthRequired);
      }
      // The user is copied and then swapped, so a holder of the previous object does not see its
      // email change.
      auto u = std::make_shared<protocol::MemoryUser>(*ctx.inbound->User);
      u->email = *user;
      ctx.inbound->User = std::move(u);
    }

    RequestTarget target = ParseRequestTarget(head.method, head.target);
    // An absolute target names the host itself and wins over the Host field; with a target such as
    // "/index" the Host field decides, and without one the text is empty.
    std::string hostText = target.HasHost() ? target.authority : std::string(head.headers.Get("Host").value_or(""));
    // Both the log line and the access record use this redacted form; the raw target should stay
    // out of them.
    std::string loggedURL = RedactedTarget(head.target);
    log::LogInfo(&ctx, kCaller, {}, "request to Method [", head.method, "] Host [", hostText, "] with URL [",
                 loggedURL, "]");
    client->ClearDeadline();

    // Applies when the host text has no port of its own: an https target gets 443, anything else
    // 80.
    net::Port defaultPort = target.scheme == "https" ? 443 : 80;
    auto dest = ParseHost(hostText, defaultPort);
    if (!dest) co_return Error::New("malformed proxy host: ", hostText).Base(dest.error()).AtWarning();

    auto access = std::make_shared<log::AccessMessage>();
    access->From = clientAddr;
    access->To = loggedURL;
    access->Status = "accepted";
    if (ctx.inbound->User) access->Email = ctx.inbound->User->email;
    session::Context reqCtx = ctx.WithAccessMessage(access);

    if (EqualsFold(head.method, "CONNECT")) {
      // Goes out before the dispatch because a client waits for this answer before it uses the
      // tunnel. After it no HTTP status can be sent, so a dispatch failure is only returned.
      if (Error err = co_await WriteAll(*conn, kConnectEstablished); err) {
        co_return Error::New("failed to write back OK response").Base(err);
      }
      // Only a 2, set above for a raw socket, becomes 1; a 3 stays, and plain requests do not
      // reach this line.
      if (reqCtx.inbound->CanSpliceCopy == 2) reqCtx.inbound->CanSpliceCopy = 1;
      buf::Link link;
      // A client may send tunnel bytes right behind the CONNECT head. They are already in the
      // client stream, so they are put in front of what the connection still delivers.
      link.reader = std::make_shared<PrefixedReader>(client->TakePending(), buf::NewReader(conn));
      link.writer = buf::NewWriter(conn);
      if (Error err = co_await dispatcher->DispatchLink(reqCtx, *dest, link); err) {
        co_return Error::New("failed to dispatch request").Base(err);
      }
      co_return Error();
    }

    // Taken from the received head, since ForwardedRequest removes Proxy-Connection from its copy.
    bool keepAlive = WantsKeepAlive(head.headers);
    if (!target.HasHost() && !config_.AllowTransparent) {
      co_await WriteAll(*conn, kBadRequest);
      co_return Error();
    }
    RequestHead forwarded = ForwardedRequest(head, target);
    auto content = std::make_shared<session::Content>();
    content->Protocol = "http/1.1";
    for (auto& [k, v] : RequestAttributes(head, target)) content->SetAttribute(k, v);
    reqCtx = reqCtx.WithContent(content);

    // Each plain request is dispatched on its own, so successive requests on one connection may go
    // to different hosts.
    auto link = co_await dispatcher->Dispatch(reqCtx, *dest);
    if (!link) co_return link.error();
    auto exchange = std::make_shared<Exchange>();
    bool headRequest = EqualsFold(head.method, "HEAD");
    std::string hostHeader(forwarded.headers.Get("Host").value_or(hostText));
    std::vector<task::Task> tasks;
    // Both directions run as tasks because an origin may answer before the whole body is sent. The
    // coroutines take their arguments by value, so they do not depend on the lambdas staying
    // alive.
    tasks.push_back([client, parser, forwarded, writer = link->writer, exchange]() {
      return writeRequest(client, parser, forwarded, writer, exchange);
    });
    tasks.push_back([reqCtx, conn, headRequest, keepAlive, hostHeader, reader = link->reader, exchange]() {
      return writeResponse(reqCtx, conn, headRequest, keepAlive, hostHeader, reader, exchange);
    });
    Error runErr = co_await task::Run(nullptr, std::move(tasks));
    // The writer belongs to this request alone and is closed on success and failure alike, before
    // the error check can return.
    if (auto* w = dynamic_cast<pipe::Writer*>(link->writer.get())) w->Close();
    if (runErr) {
      interruptLink(*link);
      co_return Error::New("connection ends").Base(runErr);
    }
    if (exchange->next == Next::End) co_return Error();
    if (!keepAlive) co_return Error();
  }
}

Error Register(core::Registry& registry) { return registry.Register<config::HttpServerConfig>(&Server::New); }

}  // namespace tessik::proxy::http
