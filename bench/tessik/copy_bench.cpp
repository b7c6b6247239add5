// Copy through a pipe: a producer fills 8 KiB pooled buffers into a pipe (512 KiB limit), Copy
// moves them to a discarding writer. Reports bytes per second and heap allocations per MiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>

#include "tessik/common/buf/copy.h"
#include "tessik/common/buf/readers.h"
#include "tessik/transport/pipe/pipe.h"

namespace {
std::atomic<std::uint64_t> gAllocs{0};
}

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using namespace tessik;

asio::awaitable<void> produce(std::shared_ptr<pipe::Writer> w, std::int64_t total, int perWrite) {
  std::int64_t sent = 0;
  while (sent < total) {
    buf::MultiBuffer mb;
    for (int i = 0; i < perWrite && sent < total; ++i) {
      buf::Buffer b = buf::Buffer::New();
      (void)b.Extend(buf::kSize);
      sent += buf::kSize;
      mb.PushBack(std::move(b));
    }
    Error e = co_await w->WriteMultiBuffer(std::move(mb));
    if (e) break;
  }
  w->Close();
}

asio::awaitable<void> consume(std::shared_ptr<pipe::Reader> r, Error* out) {
  buf::Discard sink;
  *out = co_await buf::Copy(*r, sink);
}

void BM_CopyThroughPipe(benchmark::State& state) {
  const std::int64_t total = 64ll << 20;  // per iteration
  const int perWrite = static_cast<int>(state.range(0));
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    auto p = pipe::New(pipe::WithSizeLimit(512 * 1024));
    Error err;
    std::uint64_t before = gAllocs.load();
    asio::co_spawn(io, produce(p.writer, total, perWrite), asio::detached);
    asio::co_spawn(io, consume(p.reader, &err), asio::detached);
    p = {};
    io.run();
    allocs += gAllocs.load() - before;
    if (err) state.SkipWithError(err.String().c_str());
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["allocs_per_MiB"] =
      static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * static_cast<double>(total >> 20));
}
BENCHMARK(BM_CopyThroughPipe)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
