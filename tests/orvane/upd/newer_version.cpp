// The version of the update tests' newer build of the program (set by CMake).
#include "orvane/version.h"

namespace orvane {
extern const char kVersion[] = ORVANE_NEWER_VERSION;
}
