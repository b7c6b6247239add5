// ContextPool.
#include "tessik/common/task/context_pool.h"

#include <boost/asio/steady_timer.hpp>

#ifdef __linux__
#include <sched.h>
#endif

namespace tessik::task {
namespace {

// The processors this process may run on: a core started under an affinity mask or a CPU set
// (taskset, a container) gets a thread per processor it can use, not one per processor of the
// machine, which would only add threads contending for the same cores.
std::size_t UsableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

ContextPool::ContextPool(std::size_t size) {
  if (size == 0) size = UsableProcessors();
  for (std::size_t i = 0; i < size; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
}

ContextPool::~ContextPool() { Stop(); }

void ContextPool::Start() {
  if (!threads_.empty()) return;
  for (auto& c : contexts_) {
    c->restart();
    // A context makes its reactor (three descriptors) on its first socket or timer. Made now, not
    // when the first connection lands on it: at the descriptor limit that would fail and throw.
    { boost::asio::steady_timer warm(*c); }
    guards_.emplace_back(c->get_executor());
    threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
}

void ContextPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

boost::asio::io_context& ContextPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace tessik::task
