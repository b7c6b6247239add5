// Direct exit UDP writer and reader (see packet_io.h).
#include "tessik/proxy/freedom/packet_io.h"

#include <boost/asio/buffer.hpp>

namespace tessik::proxy::freedom {

namespace {

class DatagramWriter final : public buf::Writer {
 public:
  explicit DatagramWriter(std::shared_ptr<internet::Connection> c) : conn_(std::move(c)) {}
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (auto& b : mb) {
      if (b.IsEmpty()) continue;
      boost::asio::const_buffer piece(b.Bytes().data(), b.Bytes().size());
      auto r = co_await conn_->WriteAll(std::span<const boost::asio::const_buffer>(&piece, 1));
      if (r.err) co_return r.err;
    }
    co_return Error();
  }

 private:
  std::shared_ptr<internet::Connection> conn_;
};

class DatagramReader final : public buf::Reader {
 public:
  DatagramReader(std::shared_ptr<internet::Connection> c, std::shared_ptr<const net::Destination> origin)
      : conn_(std::move(c)), origin_(std::move(origin)) {}
  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult out;
    buf::Buffer b = buf::Buffer::New();
    auto r = co_await conn_->ReadSome(b.Room());
    if (r.n == 0) {
      out.err = r.err ? r.err : Error::Eof();
      co_return out;
    }
    b.Commit(static_cast<std::int32_t>(r.n));
    b.UDP = origin_;
    out.mb.PushBack(std::move(b));
    co_return out;
  }

 private:
  std::shared_ptr<internet::Connection> conn_;
  std::shared_ptr<const net::Destination> origin_;
};

}  // namespace

std::shared_ptr<buf::Writer> NewPacketWriter(std::shared_ptr<internet::Connection> conn, net::Destination,
                                             bool) {
  return std::make_shared<DatagramWriter>(std::move(conn));
}

std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<internet::Connection> conn, net::Destination original,
                                             net::Destination dialled, bool overridden) {
  std::shared_ptr<const net::Destination> origin;
  if (!overridden) origin = std::make_shared<const net::Destination>(net::UDPDestination(dialled.address, dialled.port));
  (void)original;
  return std::make_shared<DatagramReader>(std::move(conn), std::move(origin));
}

}  // namespace tessik::proxy::freedom
