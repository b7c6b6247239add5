// The Vision flow on live connections (see io.h).
#include "tessik/proxy/vision/io.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "tessik/common/buf/readers.h"
#include "tessik/common/env/env.h"
#include "tessik/common/log/logging.h"
#include "tessik/common/net/tcp_conn.h"

namespace tessik::proxy::vision {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kCaller = "proxy/vision";

class BorrowedSocketConn final : public internet::Connection {
 public:
  explicit BorrowedSocketConn(tcp::socket* s) : s_(s) {}
  asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override {
    boost::system::error_code ec;
    std::size_t n = co_await s_->async_read_some(asio::buffer(out.data(), out.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return net::IoResult{n, Error::Eof()};
    if (ec) co_return net::IoResult{n, Error::New(ec.message())};
    co_return net::IoResult{n, Error()};
  }
  asio::awaitable<net::IoResult> WriteAll(std::span<const asio::const_buffer> pieces) override {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(*s_, pieces, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return net::IoResult{n, Error::New(ec.message())};
    co_return net::IoResult{n, Error()};
  }
  // The owner closes the socket; closing a borrowed one here would cut the owner's other half.
  void Close() override {}
  net::Destination LocalAddr() const override {
    boost::system::error_code ec;
    auto ep = s_->local_endpoint(ec);
    return ec ? net::Destination{} : net::DestinationFromEndpoint(ep);
  }
  net::Destination RemoteAddr() const override {
    boost::system::error_code ec;
    auto ep = s_->remote_endpoint(ec);
    return ec ? net::Destination{} : net::DestinationFromEndpoint(ep);
  }
  tcp::socket* RawSocket() override { return s_; }

 private:
  tcp::socket* s_;
};

#ifdef __linux__
// A bulk stream moves in steps of up to a MiB: fewer system calls and wake-ups per byte than the
// pipe's default 64 KiB. Pipe capacity counts against the user's pipe allowance (past
// /proc/sys/fs/pipe-user-pages-soft every new pipe of the user, in any program, gets two pages),
// so only a few pipes of the process are enlarged at once; the others keep the default.
constexpr int kLargePipe = 1 << 20;
constexpr int kMaxLargePipes = 16;
std::atomic<int> largePipes{0};

// splice(2) from one socket to the other through a pipe, waiting on readiness in between.
// The pipe is the caller's (made before, so that without one the bytes are copied instead).
asio::awaitable<Error> spliceCopy(tcp::socket& from, tcp::socket& to, std::array<int, 2> p,
                                  std::shared_ptr<buf::ActivityUpdater> timer,
                                  std::shared_ptr<stats::Counter> readCounter,
                                  std::shared_ptr<stats::Counter> writeCounter) {
  struct PipeCloser {
    std::array<int, 2>& p;
    bool large = false;
    ~PipeCloser() {
      ::close(p[0]);
      ::close(p[1]);
      if (large) largePipes.fetch_sub(1);
    }
  } closer{p};
  boost::system::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) co_return Error::New(ec.message());
  std::size_t chunk = 1 << 16;
  bool mayGrow = true;
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, p[1], nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::New(ec.message());
      continue;
    }
    if (n < 0) co_return Error::New("splice: ", std::strerror(errno));
    if (n == 0) co_return Error();  // the peer ended its stream
    if (mayGrow && static_cast<std::size_t>(n) == chunk) {
      // The socket held a whole pipe's worth: a bulk stream.
      if (largePipes.fetch_add(1) < kMaxLargePipes) {
        if (::fcntl(p[1], F_SETPIPE_SZ, kLargePipe) >= kLargePipe) {
          closer.large = true;
          chunk = kLargePipe;
        } else {
          largePipes.fetch_sub(1);
        }
        mayGrow = false;  // grown, or refused by the system: tried once
      } else {
        largePipes.fetch_sub(1);  // another try at the next full pipe
      }
    }
    if (readCounter) readCounter->Add(n);
    if (writeCounter) writeCounter->Add(n);
    if (timer) timer->Update();
    for (ssize_t left = n; left > 0;) {
      ssize_t w = ::splice(p[0], nullptr, to.native_handle(), nullptr, static_cast<std::size_t>(left),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error::New(ec.message());
        continue;
      }
      if (w <= 0) co_return Error::New("splice: ", w < 0 ? std::strerror(errno) : "no progress");
      left -= w;
    }
  }
}
#endif

// The client's connection when its listener handed it straight to the link (SOCKS, HTTP
// CONNECT): nothing else reads the request from it or writes the response to it, and the link's
// writes to it are done when they return.
internet::Connection* spliceableClient(const session::Context& ctx) {
  if (!ctx.inbound || ctx.inbound->CanSpliceCopy != 1) return nullptr;
  return ctx.inbound->Conn.get();
}

// The first n bytes of mb and the rest (a buffer cut in two gives its tail to a buffer of its own).
std::pair<buf::MultiBuffer, buf::MultiBuffer> splitAt(buf::MultiBuffer mb, std::size_t n) {
  buf::MultiBuffer front, rest;
  for (buf::Buffer& b : mb) {
    const auto len = static_cast<std::size_t>(b.Len());
    if (n >= len) {
      n -= len;
      front.PushBack(std::move(b));
    } else if (n == 0) {
      rest.PushBack(std::move(b));
    } else {
      rest = buf::MergeBytes(std::move(rest), b.Bytes().subspan(n));
      b.Resize(0, static_cast<std::int32_t>(n));
      front.PushBack(std::move(b));
      n = 0;
    }
  }
  mb.Release();
  return {std::move(front), std::move(rest)};
}

// in's socket into out's with splice(2) until the stream ends; nothing (and no read) when
// splicing is not allowed, a socket is missing or no pipe can be had (no descriptors to spare):
// the caller copies then.
asio::awaitable<std::optional<Error>> spliceSockets(const session::Context& ctx, const RawConn& in, const RawConn& out,
                                                    std::shared_ptr<buf::ActivityUpdater> timer, const char* what) {
  if (!SpliceEnabled() || !in.socket || !out.socket) co_return std::nullopt;
#ifdef __linux__
  std::array<int, 2> p{-1, -1};
  if (::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK) != 0) co_return std::nullopt;
  log::LogDebug(&ctx, kCaller, {}, what);
  co_return co_await spliceCopy(*in.socket, *out.socket, p, std::move(timer), in.readCounter, out.writeCounter);
#else
  co_return std::nullopt;
#endif
}

// One write of the uplink copy, marked as a write failure (an end of stream stays one).
asio::awaitable<Error> writeSome(buf::Writer& writer, buf::ActivityUpdater* timer, buf::MultiBuffer mb) {
  if (mb.IsEmpty()) co_return Error();
  if (timer) timer->Update();
  Error werr = co_await writer.WriteMultiBuffer(std::move(mb));
  if (!werr || werr.IsEof()) co_return werr;
  co_return werr.MarkWrite();
}

// Feeds bytes to the state; end becomes the offset (pos counts from where this run began) just
// past the last record that ends in them.
void followRecords(RecordTracker::State& st, std::span<const std::uint8_t> b, std::size_t& pos, std::size_t& end) {
  constexpr std::size_t kMaxRecord = (1u << 14) + 2048;
  std::size_t i = 0;
  while (i < b.size() && !st.lost) {
    if (st.bodyLeft > 0) {
      const std::size_t n = std::min(st.bodyLeft, b.size() - i);
      st.bodyLeft -= n;
      i += n;
      if (st.bodyLeft == 0) end = pos + i;
      continue;
    }
    st.header[st.headerHave++] = b[i++];
    if (st.headerHave == 1 && (st.header[0] < 20 || st.header[0] > 23)) st.lost = true;
    if (st.headerHave == 2 && st.header[1] != 3) st.lost = true;
    if (st.headerHave == 5) {
      st.bodyLeft = std::size_t{st.header[3]} << 8 | st.header[4];
      st.headerHave = 0;
      if (st.bodyLeft > kMaxRecord) st.lost = true;
      if (st.bodyLeft == 0) end = pos + i;
    }
  }
  pos += b.size();
}

// Feeds all of mb; the offset just past the last record that ends in it.
std::size_t followRecords(RecordTracker::State& st, const buf::MultiBuffer& mb) {
  std::size_t pos = 0, end = 0;
  for (const buf::Buffer& b : mb)
    if (b.HasStorage()) followRecords(st, b.Bytes(), pos, end);
  return end;
}

}  // namespace

void RecordTracker::See(const buf::MultiBuffer& mb) { followRecords(state_, mb); }

std::optional<std::size_t> RecordTracker::WholeRecords(const buf::MultiBuffer& mb) const {
  State st = state_;
  const std::size_t end = followRecords(st, mb);
  if (st.lost) return std::nullopt;
  return end;
}

RawConn UnwrapRawConn(internet::Connection* conn) {
  RawConn r;
  if (!conn) return r;
  if (auto* counted = dynamic_cast<internet::CounterConnection*>(conn)) {
    r.readCounter = counted->ReadCounter;
    r.writeCounter = counted->WriteCounter;
    conn = counted->Inner().get();
  }
  if (auto* tls = dynamic_cast<internet::TlsLayered*>(conn)) {
    r.tls = tls;
    r.socket = tls->UnderlyingSocket();
    return r;
  }
  r.socket = conn->RawSocket();
  return r;
}

std::shared_ptr<internet::Connection> BorrowSocket(tcp::socket* socket) {
  return std::make_shared<BorrowedSocketConn>(socket);
}

bool SpliceEnabled() {
#ifndef __linux__
  return false;  // splice(2) is Linux's own; elsewhere the bytes are copied
#endif
  static const bool enabled = [] {
    auto v = env::Lookup(env::kBufSplice);
    return !v || *v == "auto" || *v == "enable";
  }();
  return enabled;
}

asio::awaitable<Error> CopyRawConnIfExist(session::Context ctx, internet::Connection* readerConn,
                                          internet::Connection* writerConn, buf::Writer& writer,
                                          std::shared_ptr<buf::ActivityUpdater> timer) {
  RawConn in = UnwrapRawConn(readerConn);
  if (!in.socket) co_return Error::New("failed to process response").Base(Error::New("no raw connection"));
  RawConn out = UnwrapRawConn(writerConn);
  Error err;
  // A TLS layer on the writing side would be bypassed, so only into a plain socket.
  bool splice = SpliceEnabled() && out.socket && !out.tls;
#ifdef __linux__
  std::array<int, 2> p{-1, -1};
  // Without a pipe (no descriptors to spare) the bytes are copied: the connection goes on.
  if (splice && ::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK) != 0) splice = false;
#endif
  if (splice) {
    log::LogDebug(&ctx, kCaller, {}, "CopyRawConn splice");
#ifdef __linux__
    err = co_await spliceCopy(*in.socket, *out.socket, p, timer, in.readCounter, out.writeCounter);
#endif
  } else {
    log::LogDebug(&ctx, kCaller, {}, "CopyRawConn (maybe) readv");
    auto reader = buf::NewReader(BorrowSocket(in.socket));
    std::vector<buf::DataHandler> handlers;
    if (timer) handlers.push_back(buf::UpdateActivity(timer));
    if (in.readCounter) handlers.push_back(buf::AddToStatCounter(in.readCounter));
    err = co_await buf::Copy(*reader, writer, std::move(handlers));
  }
  if (err) co_return Error::New("failed to process response").Base(err);
  co_return Error();
}

asio::awaitable<std::optional<Error>> SpliceRawConns(session::Context ctx, internet::Connection* readerConn,
                                                     internet::Connection* writerConn,
                                                     std::shared_ptr<buf::ActivityUpdater> timer) {
  RawConn in = UnwrapRawConn(readerConn);
  RawConn out = UnwrapRawConn(writerConn);
  if (in.tls || out.tls) co_return std::nullopt;
  co_return co_await spliceSockets(ctx, in, out, std::move(timer), "splice socket to socket");
}

VisionWriter::VisionWriter(std::shared_ptr<buf::Writer> next, std::shared_ptr<TrafficState> state, bool isUplink,
                           std::shared_ptr<internet::Connection> conn, Testseed seed, session::Context ctx)
    : writer_(std::move(next)),
      state_(std::move(state)),
      isUplink_(isUplink),
      conn_(std::move(conn)),
      writeOnceUserUUID_(state_->UserUUID),
      seed_(seed),
      ctx_(std::move(ctx)) {}

bool VisionWriter::switchToRaw() {
  RawConn raw = UnwrapRawConn(conn_.get());
  if (!raw.socket) return false;
  // The TLS layer must not add a single byte (close_notify, KeyUpdate answer) to the raw stream.
  if (raw.tls) raw.tls->DetachWrites();
  writer_ = buf::NewWriter(BorrowSocket(raw.socket));
  directWriteCounter_ = raw.writeCounter;
  state_->ForWriter(isUplink_).WriterDirectCopy = false;
  raw_ = true;
  return true;
}

bool VisionWriter::RawFromHere() {
  if (state_->ForWriter(isUplink_).WriterDirectCopy && !switchToRaw()) return false;
  return raw_ && state_->NumberOfPacketToFilter.load() <= 0;
}

bool VisionWriter::PaddingTls() const { return state_->IsTLS.load() && state_->ForWriter(isUplink_).IsPadding; }

asio::awaitable<Error> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  DirectionState& d = state_->ForWriter(isUplink_);
  if (d.WriterDirectCopy && !switchToRaw()) co_return Error::New("Vision: no raw socket to switch to");
  if (d.IsPadding) records_.See(mb);
  if (!mb.IsEmpty() && directWriteCounter_) directWriteCounter_->Add(mb.Len());
  if (state_->NumberOfPacketToFilter.load() > 0) ZeltFilterTls(mb, *state_, &ctx_);

  if (d.IsPadding) {
    if (mb.Size() == 1 && !mb[0].HasStorage()) {
      buf::MultiBuffer framed(ZeltPadding(buf::Buffer(), kCommandContinue, writeOnceUserUUID_, true, seed_, &ctx_));
      co_return co_await writer_->WriteMultiBuffer(std::move(framed));
    }
    const bool isComplete = IsCompleteRecord(mb);
    mb = ReshapeMultiBuffer(std::move(mb), &ctx_);
    bool longPadding = state_->IsTLS.load();
    // Only a non-TLS end of padding sends the rest of this write unframed; after the final
    // records' first frame the others are framed too, the last one carrying the command.
    bool unframedRest = false;
    buf::MultiBuffer out;
    const std::size_t n = mb.Size();
    for (std::size_t i = 0; i < n; ++i) {
      buf::Buffer& b = mb[i];
      if (unframedRest) {
        out.PushBack(std::move(b));
        continue;
      }
      const bool enable = state_->EnableZelt.load();
      if (state_->IsTLS.load() && b.Len() >= 6 && isComplete &&
          std::equal(std::begin(kTlsApplicationDataStart), std::end(kTlsApplicationDataStart), b.Bytes().begin())) {
        if (enable) d.WriterDirectCopy = true;
        std::uint8_t command = kCommandContinue;
        if (i == n - 1) command = enable ? kCommandDirect : kCommandEnd;
        out.PushBack(ZeltPadding(std::move(b), command, writeOnceUserUUID_, true, seed_, &ctx_));
        d.IsPadding = false;
        longPadding = false;
        continue;
      }
      if (!state_->IsTLS12orAbove.load() && state_->NumberOfPacketToFilter.load() <= 1) {
        d.IsPadding = false;
        unframedRest = true;
        out.PushBack(ZeltPadding(std::move(b), kCommandEnd, writeOnceUserUUID_, longPadding, seed_, &ctx_));
        continue;
      }
      std::uint8_t command = kCommandContinue;
      if (i == n - 1 && !d.IsPadding) command = enable ? kCommandDirect : kCommandEnd;
      out.PushBack(ZeltPadding(std::move(b), command, writeOnceUserUUID_, longPadding, seed_, &ctx_));
    }
    mb.Release();
    mb = std::move(out);
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

VisionReader::VisionReader(std::shared_ptr<buf::Reader> reader, std::shared_ptr<TrafficState> state, bool isUplink,
                           std::shared_ptr<internet::Connection> conn, session::Context ctx)
    : reader_(std::move(reader)), state_(std::move(state)), isUplink_(isUplink), conn_(std::move(conn)), ctx_(std::move(ctx)) {}

asio::awaitable<buf::ReadResult> VisionReader::ReadMultiBuffer() {
  buf::ReadResult r = co_await reader_->ReadMultiBuffer();
  if (r.mb.IsEmpty()) co_return r;
  DirectionState& d = state_->ForReader(isUplink_);
  if (d.ReaderDirectCopy) {
    if (directReadCounter_) directReadCounter_->Add(r.mb.Len());
    co_return r;
  }
  if (d.WithinPaddingBuffers || state_->NumberOfPacketToFilter.load() > 0) {
    buf::MultiBuffer out;
    for (buf::Buffer& b : r.mb) {
      buf::Buffer content = ZeltUnpadding(std::move(b), *state_, isUplink_, &ctx_);
      if (content.Len() > 0) out.PushBack(std::move(content));
    }
    r.mb.Release();
    r.mb = std::move(out);
    if (d.RemainingContent > 0 || d.RemainingPadding > 0 || d.CurrentCommand == kCommandContinue) {
      d.WithinPaddingBuffers = true;
    } else if (d.CurrentCommand == kCommandEnd) {
      d.WithinPaddingBuffers = false;
      // Padding ended without a switch: the rest stays on the TLS layer.
      if (auto* tls = UnwrapRawConn(conn_.get()).tls) tls->AllowReadAhead();
    } else if (d.CurrentCommand == kCommandDirect) {
      d.WithinPaddingBuffers = false;
      d.ReaderDirectCopy = true;
    } else {
      log::LogDebug(&ctx_, kCaller, {}, "ZeltRead unknown command ", d.CurrentCommand, " ", r.mb.Len());
    }
  }
  if (state_->NumberOfPacketToFilter.load() > 0) ZeltFilterTls(r.mb, *state_, &ctx_);
  if (d.ReaderDirectCopy) {
    RawConn raw = UnwrapRawConn(conn_.get());
    if (!raw.socket) co_return buf::ReadResult{std::move(r.mb), Error::New("Vision: no raw socket to switch to")};
    // Inner records the server sent after its command 2 may already sit in the TLS layer: they
    // come before anything read from the socket.
    if (raw.tls) {
      auto plain = raw.tls->TakeUnreadPlaintext();
      r.mb = buf::MergeBytes(std::move(r.mb), plain);
      auto undecrypted = raw.tls->TakeUndecrypted();
      r.mb = buf::MergeBytes(std::move(r.mb), undecrypted);
    }
    reader_ = buf::NewReader(BorrowSocket(raw.socket));
    directReadCounter_ = raw.readCounter;
  }
  co_return r;
}

asio::awaitable<Error> ZeltRead(buf::Reader& reader, buf::Writer& writer, std::shared_ptr<buf::ActivityUpdater> timer,
                                std::shared_ptr<internet::Connection> conn, TrafficState& state, bool isUplink,
                                session::Context ctx) {
  DirectionState& d = state.ForReader(isUplink);
  for (;;) {
    if (d.ReaderDirectCopy) {
      // Everything the reader was handed (the TLS layer's leftovers too) has been written. Past
      // a pipe towards the inbound, bytes queued in it would be overtaken: only a client socket
      // written straight by the link (each write done when it returns) is spliced into.
      co_return co_await CopyRawConnIfExist(ctx, conn.get(), spliceableClient(ctx), writer, timer);
    }
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    if (!r.mb.IsEmpty()) {
      if (timer) timer->Update();
      if (Error e = co_await writer.WriteMultiBuffer(std::move(r.mb))) co_return e;
    }
    if (r.err) co_return r.err.IsEof() ? Error() : r.err;
  }
}

asio::awaitable<Error> ZeltWrite(buf::Reader& reader, VisionWriter& writer, std::shared_ptr<buf::ActivityUpdater> timer,
                                 session::Context ctx) {
  internet::Connection* client = spliceableClient(ctx);
  buf::MultiBuffer unfinished;  // the start of a record whose rest has not been read yet
  for (;;) {
    if (client && unfinished.IsEmpty() && writer.RawFromHere()) {
      client = nullptr;  // one try: without a pipe or a direct reader chain the copy goes on
      buf::Held held = co_await buf::TakeHeld(reader);
      if (Error e = co_await writeSome(writer, timer.get(), std::move(held.mb))) co_return e.IsEof() ? Error() : e;
      if (held.err) co_return held.err.IsEof() ? Error() : held.err.MarkRead();
      if (held.direct) {
        // The writer has left the TLS layer: its socket is written beneath it.
        RawConn in = UnwrapRawConn(ctx.inbound->Conn.get());
        RawConn out = UnwrapRawConn(writer.Conn());
        if (!in.tls) {
          if (auto spliced = co_await spliceSockets(ctx, in, out, timer, "splice uplink socket to socket"))
            co_return *spliced;
        }
      }
    }
    buf::ReadResult r = co_await reader.ReadMultiBuffer();
    buf::MultiBuffer mb = std::move(unfinished);
    mb.Append(std::move(r.mb));
    if (!r.err && writer.PaddingTls()) {
      // A stream not followed as records has nothing to wait for.
      const std::size_t whole = writer.WholeRecords(mb).value_or(static_cast<std::size_t>(mb.Len()));
      std::tie(mb, unfinished) = splitAt(std::move(mb), whole);
    }
    if (Error e = co_await writeSome(writer, timer.get(), std::move(mb))) co_return e.IsEof() ? Error() : e;
    // Padding has ended with these records: the rest goes the way the stream now takes.
    if (!unfinished.IsEmpty() && !writer.PaddingTls()) {
      if (Error e = co_await writeSome(writer, timer.get(), std::move(unfinished))) co_return e.IsEof() ? Error() : e;
      unfinished = buf::MultiBuffer();
    }
    if (r.err) co_return r.err.IsEof() ? Error() : r.err.MarkRead();
  }
}

}  // namespace tessik::proxy::vision
