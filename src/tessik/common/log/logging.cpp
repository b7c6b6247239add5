// Logging helpers.
#include "tessik/common/log/logging.h"

namespace tessik::log {

// Stamps an error with its caller, severity and any nonzero session id, then records it;
// severities without a case of their own become Info.
void LogAt(Severity severity, const session::Context* ctx, std::string_view caller, Error err) {
  Error e = err.WithCaller(caller);
  switch (severity) {
    case Severity::Debug:
      e = e.AtDebug();
      break;
    case Severity::Warning:
      e = e.AtWarning();
      break;
    case Severity::Error:
      e = e.AtError();
      break;
    default:
      e = e.AtInfo();
  }
  if (ctx && ctx->id != 0) e = e.WithPrefix(ctx->id);
  // Read first, because argument evaluation order is unspecified and the move could empty e.
  Severity effective = e.GetSeverity();
  Record(effective, std::move(e));
}

}  // namespace tessik::log
