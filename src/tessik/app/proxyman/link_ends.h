// Ending a link's sides without knowing what they are: pipe ends and the dispatcher's cached
// reader can be interrupted, a pipe's write end can be closed; anything else is left alone.
#pragma once

#include "tessik/common/buf/io.h"

namespace tessik::proxyman {

void InterruptReader(buf::Reader* r);
void InterruptWriter(buf::Writer* w);
void CloseWriter(buf::Writer* w);

}  // namespace tessik::proxyman
