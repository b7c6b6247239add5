// CounterConnection: the read and write counts go to the counters after the inner call.
#include "tessik/transport/internet/connection.h"

namespace tessik::internet {

boost::asio::awaitable<net::IoResult> CounterConnection::ReadSome(std::span<std::uint8_t> out) {
  net::IoResult r = co_await Connection_->ReadSome(out);
  if (ReadCounter) ReadCounter->Add(static_cast<std::int64_t>(r.n));
  co_return r;
}

boost::asio::awaitable<net::IoResult> CounterConnection::WriteAll(std::span<const boost::asio::const_buffer> pieces) {
  net::IoResult r = co_await Connection_->WriteAll(pieces);
  if (WriteCounter) WriteCounter->Add(static_cast<std::int64_t>(r.n));
  co_return r;
}

boost::asio::ip::tcp::socket* RawSocketOf(Connection& conn) {
  if (auto* counted = dynamic_cast<CounterConnection*>(&conn)) return RawSocketOf(*counted->Inner());
  return conn.RawSocket();
}

void CloseWrite(Connection& conn) {
  if (auto* s = RawSocketOf(conn)) {
    boost::system::error_code ec;
    s->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
}

}  // namespace tessik::internet
