// ContextPool.
#include "tessik/common/task/context_pool.h"

#include <boost/asio/steady_timer.hpp>

namespace tessik::task {

ContextPool::ContextPool(std::size_t size) {
  if (size == 0) size = std::max(1u, std::thread::hardware_concurrency());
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
