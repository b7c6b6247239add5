// UConn: the TLS stream as the core's connection.
#include <boost/asio/dispatch.hpp>

#include "tessik/transport/internet/reality/reality.h"
#include "tessik/common/net/tcp_conn.h"

namespace tessik::internet::reality {

namespace asio = boost::asio;
namespace tls = orvane::tls;

UConn::UConn(std::unique_ptr<tls::TlsStream> stream, std::shared_ptr<const config::RealityConfig> config,
             std::string serverName)
    : stream_(std::move(stream)), config_(std::move(config)), serverName_(std::move(serverName)) {}

UConn::~UConn() {
  if (stream_ && !closed_) closeNow();
}

asio::awaitable<net::IoResult> UConn::ReadSome(std::span<std::uint8_t> out) {
  co_return co_await ReadSomeV(std::span<const std::span<std::uint8_t>>(&out, 1));
}

asio::awaitable<net::IoResult> UConn::ReadSomeV(std::span<const std::span<std::uint8_t>> outs) {
  if (closed_) co_return net::IoResult{0, Error::ClosedPipe()};
  auto r = co_await stream_->ReadSomeV(outs);
  if (!r) co_return net::IoResult{0, Error::New(r.error().message)};
  bool room = false;
  for (auto o : outs) room = room || !o.empty();
  if (*r == 0 && room) co_return net::IoResult{0, Error::Eof()};
  co_return net::IoResult{*r, Error()};
}

asio::awaitable<void> UConn::WaitReadable() {
  if (!closed_) co_await stream_->WaitReadable();
}

asio::awaitable<net::IoResult> UConn::WriteAll(std::span<const asio::const_buffer> pieces) {
  if (closed_) co_return net::IoResult{0, Error::ClosedPipe()};
  std::size_t total = 0;
  std::vector<tls::ByteSpan> spans;
  spans.reserve(pieces.size());
  for (const auto& p : pieces) {
    spans.emplace_back(static_cast<const std::uint8_t*>(p.data()), p.size());
    total += p.size();
  }
  tls::Status s = co_await stream_->WriteV(spans);
  if (!s) co_return net::IoResult{0, Error::New(s.error().message)};
  co_return net::IoResult{total, Error()};
}

void UConn::closeNow() {
  if (closed_ || !stream_) return;
  closed_ = true;
  auto& sock = stream_->socket();
  boost::system::error_code ec;
  // close_notify when it fits into the socket buffer at once; a close never waits on the peer.
  if (handshakeDone_ && sock.is_open() && !stream_->connection().detached()) {
    stream_->connection().Close();
    tls::Bytes out = stream_->connection().TakeOutput();
    sock.non_blocking(true, ec);
    if (!ec && !out.empty()) sock.send(asio::buffer(out), 0, ec);
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void UConn::Close() {
  if (!stream_) return;
  // The socket is only touched on its own executor; a close from elsewhere is handed over.
  asio::dispatch(stream_->socket().get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

net::Destination UConn::LocalAddr() const {
  boost::system::error_code ec;
  auto ep = stream_->socket().local_endpoint(ec);
  return ec ? net::Destination{} : net::DestinationFromEndpoint(ep);
}

net::Destination UConn::RemoteAddr() const {
  boost::system::error_code ec;
  auto ep = stream_->socket().remote_endpoint(ec);
  return ec ? net::Destination{} : net::DestinationFromEndpoint(ep);
}

std::optional<net::Address> UConn::HandshakeAddress() const {
  if (!handshakeDone_) return std::nullopt;
  return net::ParseAddress(serverName_);
}

}  // namespace tessik::internet::reality
