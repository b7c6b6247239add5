// Test helper: the process environment, as the core reads it (std::getenv), set on both systems.
#pragma once

#include <stdlib.h>

namespace tessik::testing {

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes it there
#else
  ::unsetenv(name);
#endif
}

}  // namespace tessik::testing
