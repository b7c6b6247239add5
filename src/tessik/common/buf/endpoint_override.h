// Endpoint override for datagram flows whose destination was rewritten (for example a sniffed
// domain in place of the IP the application used): replies are relabelled with the address the
// application sent to, and writes towards it get the rewritten address.
#pragma once

#include <memory>

#include "tessik/common/buf/io.h"

namespace tessik::buf {

// On read: a buffer whose UDP address equals originalDest gets dest.
class EndpointOverrideReader : public Reader, public Interrupter, public Closer {
 public:
  EndpointOverrideReader(std::shared_ptr<Reader> reader, net::Destination dest, net::Destination originalDest);
  awaitable<ReadResult> ReadMultiBuffer() override;
  void Interrupt() override { InterruptIfPossible(reader_.get()); }
  void Close() override { CloseIfPossible(reader_.get()); }

 private:
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<const net::Destination> dest_;
  net::Destination originalDest_;
};

// On write: a buffer whose UDP address equals dest gets originalDest back.
class EndpointOverrideWriter : public Writer, public Interrupter, public Closer {
 public:
  EndpointOverrideWriter(std::shared_ptr<Writer> writer, net::Destination dest, net::Destination originalDest);
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  void Interrupt() override { InterruptIfPossible(writer_.get()); }
  void Close() override { CloseIfPossible(writer_.get()); }

 private:
  std::shared_ptr<Writer> writer_;
  net::Destination dest_;
  std::shared_ptr<const net::Destination> originalDest_;
};

}  // namespace tessik::buf
