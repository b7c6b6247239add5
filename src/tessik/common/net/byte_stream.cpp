// Byte-stream helpers.
#include "tessik/common/net/byte_stream.h"

namespace tessik::net {

boost::asio::awaitable<Error> ReadFull(ByteReader& r, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    IoResult res = co_await r.ReadSome(out.subspan(got));
    got += res.n;
    if (got == out.size()) co_return Error();
    if (res.err) {
      if (res.err.IsEof()) co_return got == 0 ? Error::Eof() : Error::UnexpectedEof();
      co_return res.err;
    }
    // A read that brings nothing and no error is retried: the stream has not ended.
  }
  co_return Error();
}

boost::asio::awaitable<IoResult> WriteAllBytes(ByteWriter& w, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return IoResult{};
  boost::asio::const_buffer piece(bytes.data(), bytes.size());
  IoResult r = co_await w.WriteAll(std::span(&piece, 1));
  co_return r;
}

}  // namespace tessik::net
