// ConnectionPool.
#include "tessik/transport/internet/pool.h"

#include <mutex>

namespace tessik::internet {

task::ContextPool& ConnectionPool() {
  static task::ContextPool pool;
  static std::once_flag started;
  std::call_once(started, [] { pool.Start(); });
  return pool;
}

}  // namespace tessik::internet
