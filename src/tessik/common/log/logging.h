// Logging helpers for every core module: build an Error with the severity, the module's name
// and the connection's session id (when the context has one), and record it.
#pragma once

#include <string_view>

#include "tessik/common/log/log.h"
#include "tessik/common/session/session.h"

namespace tessik::log {

void LogAt(Severity severity, const session::Context* ctx, std::string_view caller, Error err);

template <class... Args>
void LogDebug(const session::Context* ctx, std::string_view caller, Error inner, const Args&... msg) {
  LogAt(Severity::Debug, ctx, caller, Error::New(msg...).Base(std::move(inner)));
}
template <class... Args>
void LogInfo(const session::Context* ctx, std::string_view caller, Error inner, const Args&... msg) {
  LogAt(Severity::Info, ctx, caller, Error::New(msg...).Base(std::move(inner)));
}
template <class... Args>
void LogWarning(const session::Context* ctx, std::string_view caller, Error inner, const Args&... msg) {
  LogAt(Severity::Warning, ctx, caller, Error::New(msg...).Base(std::move(inner)));
}

}  // namespace tessik::log
