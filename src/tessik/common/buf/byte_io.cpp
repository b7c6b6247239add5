// Buffers over byte streams.
#include "tessik/common/buf/byte_io.h"

#include <algorithm>

namespace tessik::buf {

awaitable<ReadResult> ReadBuffer(net::ByteReader& r) {
  Buffer b = Buffer::New();
  net::IoResult res = co_await ReadFromOnce(b, r);
  if (b.IsEmpty()) co_return ReadResult{{}, res.err};
  co_return ReadResult{MultiBuffer(std::move(b)), res.err};
}

awaitable<net::IoResult> ReadFromOnce(Buffer& b, net::ByteReader& r) {
  net::IoResult res = co_await r.ReadSome(b.Room());
  // A reader never reports more than it was offered; clamp anyway so a faulty one cannot
  // push the cursor past the storage.
  res.n = std::min<std::size_t>(res.n, static_cast<std::size_t>(b.Available()));
  (void)b.Commit(static_cast<std::int32_t>(res.n));
  co_return res;
}

awaitable<Error> ReadFullFrom(Buffer& b, net::ByteReader& r, std::int32_t n) {
  std::int64_t end = static_cast<std::int64_t>(b.Cap()) - b.Available();
  if (n < 0 || n > b.Available()) co_return Error::New("out of bound: ", end + n);
  std::int32_t got = 0;
  while (got < n) {
    net::IoResult res = co_await r.ReadSome(b.Room().first(static_cast<std::size_t>(n - got)));
    res.n = std::min<std::size_t>(res.n, static_cast<std::size_t>(n - got));
    (void)b.Commit(static_cast<std::int32_t>(res.n));
    got += static_cast<std::int32_t>(res.n);
    if (got == n) break;
    // What did arrive stays in the buffer, as a short read of a plain stream would leave it.
    if (res.err) co_return res.err.IsEof() ? (got == 0 ? Error::Eof() : Error::UnexpectedEof()) : res.err;
  }
  co_return Error();
}

awaitable<ReadResult> ReadFrom(net::ByteReader& r) {
  MultiBuffer mb;
  mb.Buffers().reserve(16);
  for (;;) {
    Buffer b = Buffer::New();
    std::int32_t got = 0;
    Error err;
    while (got < kSize) {
      net::IoResult res = co_await r.ReadSome(b.Room());
      res.n = std::min<std::size_t>(res.n, static_cast<std::size_t>(b.Available()));
      (void)b.Commit(static_cast<std::int32_t>(res.n));
      got += static_cast<std::int32_t>(res.n);
      if (res.err) {
        err = res.err;
        break;
      }
    }
    if (!b.IsEmpty()) mb.PushBack(std::move(b));
    if (err) {
      if (err.IsEof() || err.Cause().code() == errors::Code::kUnexpectedEof) co_return ReadResult{std::move(mb), {}};
      co_return ReadResult{std::move(mb), err};
    }
  }
}

awaitable<std::pair<std::string, Error>> ReadAllToBytes(net::ByteReader& r) {
  ReadResult res = co_await ReadFrom(r);
  std::string out = res.mb.String();
  co_return std::pair<std::string, Error>{std::move(out), res.err};
}

awaitable<std::pair<MultiBuffer, Error>> WriteMultiBufferTo(net::ByteWriter& w, MultiBuffer mb) {
  auto& bufs = mb.Buffers();
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    if (bufs[i].IsEmpty()) {
      bufs[i].Release();
      continue;
    }
    net::IoResult res = co_await net::WriteAllBytes(w, bufs[i].Bytes());
    bufs[i].Release();
    if (res.err) {
      MultiBuffer rest;
      for (std::size_t j = i + 1; j < bufs.size(); ++j) rest.PushBack(std::move(bufs[j]));
      co_return std::pair<MultiBuffer, Error>{std::move(rest), res.err};
    }
  }
  co_return std::pair<MultiBuffer, Error>{MultiBuffer(), Error()};
}

}  // namespace tessik::buf
