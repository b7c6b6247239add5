// Link end helpers.
#include "tessik/app/proxyman/link_ends.h"


namespace tessik::proxyman {

// Thin wrappers over the buf helpers; they take raw pointers, so ownership stays with the caller.
void InterruptReader(buf::Reader* r) { buf::InterruptIfPossible(r); }

void InterruptWriter(buf::Writer* w) { buf::InterruptIfPossible(w); }

void CloseWriter(buf::Writer* w) { buf::CloseIfPossible(w); }

}  // namespace tessik::proxyman
