// TLS over a TCP socket as Asio awaitables. The stream only moves bytes between the socket and the
// I/O-free Connection; every TLS decision stays in the engine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "tls/connection.h"

namespace orvane::tls {

class TlsStream {
 public:
  TlsStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<Connection> connection);
  ~TlsStream();

  // Sends the queued ClientHello (client) or waits for one (server) and runs the handshake to its end.
  boost::asio::awaitable<Status> Handshake();
  // Up to out.size() bytes of application data; 0 means the peer closed (close_notify or EOF).
  // May read ahead from the socket: what it read but did not decrypt stays in the connection.
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> out);
  // The same into several buffers, one after another: a record is decrypted straight into them.
  boost::asio::awaitable<Result<std::size_t>> ReadSomeV(std::span<const std::span<std::uint8_t>> outs);
  // Reads exactly one record from the socket (header, then its body) and decrypts it; never reads past it.
  boost::asio::awaitable<Status> ReadOneRecord();
  // Returns once ReadSome would not wait for the socket: something is decrypted or a whole record
  // is buffered, the stream ended or failed, or the socket has bytes (or its end, or an error).
  // The wait holds no read buffer.
  boost::asio::awaitable<void> WaitReadable();
  boost::asio::awaitable<Status> Write(ByteSpan data);
  // The pieces one after another, as full records and one socket write.
  boost::asio::awaitable<Status> WriteV(std::span<const ByteSpan> data);
  boost::asio::awaitable<Status> KeyUpdate(bool requestPeerUpdate);
  // close_notify, then shuts the socket's sending side; nothing is written once detached.
  boost::asio::awaitable<void> Close();

  Connection& connection() { return *conn_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // For the Vision flow: see Connection; after Detach() only raw socket I/O remains.
  Bytes TakeUnreadPlaintext() { return conn_->TakeUnreadPlaintext(); }
  Bytes TakeUndecrypted() { return conn_->TakeUndecrypted(); }
  void Detach() { conn_->Detach(); }

 private:
  // Sends what the engine has queued. One write is on the socket at a time: a flush that finds
  // one in flight leaves its bytes to it (that write takes everything queued before it ends), and
  // a writer then waits for it to end so that its data is out when it returns; the reading side
  // (KeyUpdate answers, alerts) does not wait. A failed socket write fails every later flush.
  boost::asio::awaitable<Status> flush(bool waitForIt = true);
  boost::asio::awaitable<Status> readExactly(std::size_t n);
  boost::asio::awaitable<Status> readAvailable();

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Connection> conn_;
  bool writing_ = false;
  std::optional<Error> writeFailed_;
  boost::asio::steady_timer written_;  // never expires; cancelled when a flush's write ends
  bool socketReadable_ = false;  // WaitReadable saw bytes on the socket; readAvailable need not ask again
  std::size_t socketHeld_ = 0;   // and how many (0 at its end)
};

}  // namespace orvane::tls
