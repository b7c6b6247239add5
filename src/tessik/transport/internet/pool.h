// The process-wide pool of io_contexts that runs the core's listeners and connections. Instances
// share it, so connections still in flight when an instance closes wind down on their own.
#pragma once

#include "tessik/common/task/context_pool.h"

namespace tessik::internet {

// Started on first use; stopped when the process ends.
task::ContextPool& ConnectionPool();

}  // namespace tessik::internet
