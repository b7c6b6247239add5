// The Vision flow on live connections: the uplink writer and downlink reader that frame the first
// packets and switch to the raw socket under the tunnel's TLS layer, the downlink copy loop, and
// the raw copy (splice(2) through a pipe between two plain TCP sockets where allowed).
#pragma once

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
// When writerConn is a plain TCP socket too and splicing is allowed, the bytes move socket to
// socket through a kernel pipe (writer is then bypassed); otherwise by a plain copy loop.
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

class VisionWriter final : public buf::Writer {
 public:
  VisionWriter(std::shared_ptr<buf::Writer> next, std::shared_ptr<TrafficState> state, bool isUplink,
               std::shared_ptr<internet::Connection> conn, Testseed seed, session::Context ctx);
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<TrafficState> state_;
  bool isUplink_;
  std::shared_ptr<internet::Connection> conn_;
  std::optional<Uuid> writeOnceUserUUID_;
  std::shared_ptr<stats::Counter> directWriteCounter_;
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

// The downlink copy: reads through the Vision reader until it has switched, then copies raw.
boost::asio::awaitable<Error> ZeltRead(buf::Reader& reader, buf::Writer& writer,
                                       std::shared_ptr<buf::ActivityUpdater> timer,
                                       std::shared_ptr<internet::Connection> conn, TrafficState& state,
                                       bool isUplink, session::Context ctx);

}  // namespace tessik::proxy::vision
