// Programming-error stop of the core.
#include "tessik/common/errors/panic.h"

#include <cstdio>
#include <cstdlib>

namespace tessik::errors {

void Panic(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tessik::errors
