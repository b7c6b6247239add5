// Fuzzes the VLESS client's reading of what the server sends: the response header, read from a
// stream that hands out a few bytes at a time, must agree with the span parser and take exactly
// the header's bytes; the rest is read as plain-UDP body frames until the stream ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessik/proxy/vless/encoding.h"

using namespace tessik;

namespace {

class Stream final : public net::ByteReader {
 public:
  Stream(std::span<const std::uint8_t> data, std::size_t step) : data_(data), step_(step) {}
  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override {
    if (pos_ == data_.size()) co_return net::IoResult{0, Error::Eof()};
    std::size_t n = std::min({out.size(), data_.size() - pos_, step_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return net::IoResult{n, {}};
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

boost::asio::awaitable<void> check(std::span<const std::uint8_t> data, std::shared_ptr<Stream> s) {
  protocol::RequestHeader h;
  auto parsed = proxy::vless::ParseResponseHeader(data, 0);
  auto read = co_await proxy::vless::DecodeResponseHeader(*s, h);
  if (parsed.Ok() != read.Ok()) std::abort();
  if (!read.Ok()) co_return;
  if (s->pos() != parsed->length || read->Flow != parsed->addons.Flow) std::abort();
  proxy::vless::LengthPacketReader body(s);
  for (int i = 0; i < 64; ++i) {
    auto r = co_await body.ReadMultiBuffer();
    if (r.err) {
      if (!r.mb.IsEmpty()) std::abort();
      co_return;
    }
    if (r.mb.Len() > 65535) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 70000) return 0;
  // The first byte picks how many bytes each read hands out.
  std::size_t step = data[0] % 7 + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, check(rest, std::make_shared<Stream>(rest, step)), boost::asio::detached);
  io.run();
  return 0;
}
