// Fuzzes the XUDP reader on what a server sends: it ends with an error or end-of-stream, never
// yields more than one buffer's datagram, and never reads past a buffer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessik/common/xudp/xudp.h"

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

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

boost::asio::awaitable<void> check(std::shared_ptr<Stream> s) {
  xudp::PacketReader r(s);
  for (int i = 0; i < 256; ++i) {
    auto res = co_await r.ReadMultiBuffer();
    if (res.err) {
      if (!res.mb.IsEmpty()) std::abort();
      co_return;
    }
    if (res.mb.Size() != 1 || res.mb[0].Len() == 0 || res.mb[0].Len() > buf::kSize) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 70000) return 0;
  std::size_t step = data[0] % 7 + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, check(std::make_shared<Stream>(rest, step)), boost::asio::detached);
  io.run();
  return 0;
}
