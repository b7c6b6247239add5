// The core's built-in protocols, one registration per line: each protocol module exposes a
// Register function for its settings record.
#include "tessik/common/errors/panic.h"
#include "tessik/core/registry.h"

namespace tessik::core {

namespace {
void must(Error err) {
  if (err) errors::Panic(err.String());
}
}  // namespace

void RegisterBuiltins(Registry& registry) {
  (void)registry;
  (void)&must;
}

}  // namespace tessik::core
