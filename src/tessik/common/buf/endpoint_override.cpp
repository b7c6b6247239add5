// Endpoint override reader and writer.
#include "tessik/common/buf/endpoint_override.h"

namespace tessik::buf {

EndpointOverrideReader::EndpointOverrideReader(std::shared_ptr<Reader> reader, net::Destination dest,
                                               net::Destination originalDest)
    : reader_(std::move(reader)),
      dest_(std::make_shared<const net::Destination>(std::move(dest))),
      originalDest_(std::move(originalDest)) {}

awaitable<ReadResult> EndpointOverrideReader::ReadMultiBuffer() {
  ReadResult r = co_await reader_->ReadMultiBuffer();
  for (auto& b : r.mb) {
    if (b.UDP && *b.UDP == originalDest_) b.UDP = dest_;
  }
  co_return r;
}

EndpointOverrideWriter::EndpointOverrideWriter(std::shared_ptr<Writer> writer, net::Destination dest,
                                               net::Destination originalDest)
    : writer_(std::move(writer)),
      dest_(std::move(dest)),
      originalDest_(std::make_shared<const net::Destination>(std::move(originalDest))) {}

awaitable<Error> EndpointOverrideWriter::WriteMultiBuffer(MultiBuffer mb) {
  for (auto& b : mb) {
    if (b.UDP && *b.UDP == dest_) b.UDP = originalDest_;
  }
  Error e = co_await writer_->WriteMultiBuffer(std::move(mb));
  co_return e;
}

}  // namespace tessik::buf
