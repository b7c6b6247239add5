#include "orvane/version.h"

namespace orvane {
#ifdef _WIN32
// A COFF archive offers the linker no weak definition to take. A strong one does the same job
// there: a program defining its own (the update tests' newer build) never pulls this member in.
extern const char kVersion[] = "1.0.26";
#else
extern const char kVersion[] __attribute__((weak)) = "1.0.26";
#endif
}
