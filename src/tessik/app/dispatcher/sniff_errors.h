// The two answers of the sniffing step that are not failures: "too few bytes to decide" and
// "this protocol, but the data is incomplete". Both are also the router's "no rule matched".
#pragma once

#include <string_view>

#include "tessik/common/errors/error.h"

namespace tessik::dispatcher {

inline constexpr std::string_view kNoClueText = "not enough information for making a decision";
inline constexpr std::string_view kNeedMoreDataText = "protocol matches, but need more data to complete sniffing";

Error ErrNoClue();
Error ErrProtoNeedMoreData();
// True when the innermost cause is the respective error.
bool IsNoClue(const Error& e);
bool IsNeedMoreData(const Error& e);

}  // namespace tessik::dispatcher
