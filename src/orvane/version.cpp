/*
 * Supplies the default version string, replaceable by a strong definition.
 */
#include "orvane/version.h"

namespace orvane {
extern const char kVersion[] __attribute__((weak)) = "1.0.26";
}
