// ContextPool: one io_context per thread (as many as cores). Each accepted connection is pinned
// to one context picked round-robin, so all its coroutines run on one thread: no strands and no
// data races inside a connection.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace tessik::task {

class ContextPool {
 public:
  // 0: one per processor the process may run on (its affinity mask).
  explicit ContextPool(std::size_t size = 0);
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  // Starts one thread per context; they run until Stop.
  void Start();
  // Stops every context and joins the threads (pending work is abandoned).
  void Stop();
  boost::asio::io_context& Next();
  boost::asio::io_context& At(std::size_t i) { return *contexts_[i]; }
  std::size_t Size() const { return contexts_.size(); }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tessik::task
