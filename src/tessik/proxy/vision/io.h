// The Vision flow on live connections: the uplink writer and downlink reader that frame the first
// packets and switch to the raw socket under the tunnel's TLS layer, the downlink copy loop, and
// the raw copy (splice(2) through a pipe between two plain TCP sockets where allowed).
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "tessik/app/stats/counter.h"
#include "tessik/common/buf/copy.h"
#include "tessik/common/buf/io.h"
#include "tessik/common/session/session.h"
#include "tessik/proxy/vision/vision.h"
#include "tessik/transport/internet/connection.h"

namespace tessik::proxy::vision {

// The socket under a tunnel connection, looking through the counting wrapper (whose counters are
// handed back, as raw I/O bypasses it) and a TLS layer (handed back for its buffers and writes).
struct RawConn {
  boost::asio::ip::tcp::socket* socket = nullptr;
  std::shared_ptr<stats::Counter> readCounter;
  std::shared_ptr<stats::Counter> writeCounter;
  internet::TlsLayered* tls = nullptr;
};
RawConn UnwrapRawConn(internet::Connection* conn);

// A connection over a socket that someone else owns (the tunnel connection keeps it alive).
std::shared_ptr<internet::Connection> BorrowSocket(boost::asio::ip::tcp::socket* socket);

// True when the raw-copy switch ("tessik.buf.splice") allows splice(2); read once.
bool SpliceEnabled();

// Copies everything readable from readerConn's raw socket into writer until the stream ends.
// When writerConn is a plain TCP socket and splicing is allowed, the bytes move socket to socket
// through a kernel pipe (writer is then bypassed); otherwise by a plain copy loop. A TLS layer
// over readerConn is read beneath: what it still held must have been taken before.
// Errors read "failed to process response".
boost::asio::awaitable<Error> CopyRawConnIfExist(session::Context ctx, internet::Connection* readerConn,
                                                 internet::Connection* writerConn, buf::Writer& writer,
                                                 std::shared_ptr<buf::ActivityUpdater> timer);

// Moves everything readable from readerConn's socket into writerConn's socket with splice(2)
// until the stream ends, when both are plain TCP sockets and splicing is allowed; nothing (and
// no read) when they are not.
boost::asio::awaitable<std::optional<Error>> SpliceRawConns(session::Context ctx, internet::Connection* readerConn,
                                                            internet::Connection* writerConn,
                                                            std::shared_ptr<buf::ActivityUpdater> timer);

// Where the TLS records of a stream end, followed from the stream's first byte (a header: content
// type 20-23, version 3.x, a length of at most 2^14 + 2048). Bytes that break that shape end the
// following for good: the stream is not records, or not from its start.
class RecordTracker {
 public:
  // Takes the next bytes of the stream.
  void See(const buf::MultiBuffer& mb);
  // How many leading bytes of mb, the bytes that follow those seen, end where a record ends
  // (0: none, mb lies within one record); nullopt when the stream is not followed (any more).
  std::optional<std::size_t> WholeRecords(const buf::MultiBuffer& mb) const;

  struct State {
    std::size_t bodyLeft = 0;
    std::array<std::uint8_t, 5> header{};
    std::size_t headerHave = 0;
    bool lost = false;
  };

 private:
  State state_;
};

class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(std::shared_ptr<buf::Writer> next, std::shared_ptr<TrafficState> state, bool isUplink,
               std::shared_ptr<internet::Connection> conn, Testseed seed, session::Context ctx);
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

  // True once what this writer is given goes unchanged to the raw socket under the tunnel (the
  // switch after command 2 is made here when it is due) and nothing of it is looked at any
  // more: from then on the caller may write that socket itself.
  bool RawFromHere();
  // Still framing TLS traffic: the write that ends padding has to be one of whole records.
  bool PaddingTls() const;
  internet::Connection* Conn() const { return conn_.get(); }
  // How many leading bytes of mb, if written next, end where one of the stream's records ends.
  std::optional<std::size_t> WholeRecords(const buf::MultiBuffer& mb) const { return records_.WholeRecords(mb); }

 private:
  // The switch to the raw socket; false when the connection has none.
  bool switchToRaw();
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<TrafficState> state_;
  bool isUplink_;
  std::shared_ptr<internet::Connection> conn_;
  std::optional<Uuid> writeOnceUserUUID_;
  std::shared_ptr<stats::Counter> directWriteCounter_;
  bool raw_ = false;
  RecordTracker records_;  // over what is written while padding lasts
  Testseed seed_;
  session::Context ctx_;
};

class VisionReader final : public buf::Reader {
 public:
  VisionReader(std::shared_ptr<buf::Reader> reader, std::shared_ptr<TrafficState> state, bool isUplink,
               std::shared_ptr<internet::Connection> conn, session::Context ctx);
  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<TrafficState> state_;
  bool isUplink_;
  std::shared_ptr<internet::Connection> conn_;
  std::shared_ptr<stats::Counter> directReadCounter_;
  session::Context ctx_;
};

// The downlink copy: reads through the Vision reader until it has switched, then copies raw
// (socket to socket when the listener handed its client's connection straight to the link).
boost::asio::awaitable<Error> ZeltRead(buf::Reader& reader, buf::Writer& writer,
                                       std::shared_ptr<buf::ActivityUpdater> timer,
                                       std::shared_ptr<internet::Connection> conn, TrafficState& state,
                                       bool isUplink, session::Context ctx);

// The uplink copy into the Vision writer. While padding lasts on TLS traffic the writer gets
// whole records only (the start of an unfinished one waits for its rest), so that the write that
// may end padding is one a streaming client gives too. Once the writer writes raw and the link's
// readers have handed over what they hold, the bytes move from the client's socket to the one
// under the tunnel (when the listener handed its client's connection straight to the link).
boost::asio::awaitable<Error> ZeltWrite(buf::Reader& reader, VisionWriter& writer,
                                        std::shared_ptr<buf::ActivityUpdater> timer, session::Context ctx);

}  // namespace tessik::proxy::vision
