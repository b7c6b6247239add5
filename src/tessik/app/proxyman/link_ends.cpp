// Link end helpers.
#include "tessik/app/proxyman/link_ends.h"

#include "tessik/app/dispatcher/cached_reader.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::proxyman {

void InterruptReader(buf::Reader* r) {
  if (auto* p = dynamic_cast<pipe::Reader*>(r)) p->Interrupt();
  if (auto* c = dynamic_cast<dispatcher::CachedReader*>(r)) c->Interrupt();
}

void InterruptWriter(buf::Writer* w) {
  if (auto* p = dynamic_cast<pipe::Writer*>(w)) p->Interrupt();
}

void CloseWriter(buf::Writer* w) {
  if (auto* p = dynamic_cast<pipe::Writer*>(w)) p->Close();
}

}  // namespace tessik::proxyman
