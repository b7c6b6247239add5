// The errors are told apart by their fixed texts, which no other error of the core uses.
#include "tessik/app/dispatcher/sniff_errors.h"

namespace tessik::dispatcher {

Error ErrNoClue() {
  static const Error e = errors::New(kNoClueText);
  return e;
}

Error ErrProtoNeedMoreData() {
  static const Error e = errors::New(kNeedMoreDataText);
  return e;
}

bool IsNoClue(const Error& e) { return e && e.Cause().Message() == kNoClueText; }
bool IsNeedMoreData(const Error& e) { return e && e.Cause().Message() == kNeedMoreDataText; }

}  // namespace tessik::dispatcher
