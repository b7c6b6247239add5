#include "tessik/common/task/context_pool.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace tessik::task {
namespace {

#ifdef __linux__
// A core started under an affinity mask (taskset, a container's CPU set) runs one context per
// processor it may use, not one per processor of the machine.
TEST(ContextPool, DefaultSizeFollowsTheProcessorsTheProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  for (int wanted : {1, 2}) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    }
    if (taken < wanted) GTEST_SKIP() << "fewer usable processors than " << wanted;
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    ContextPool pool;
    EXPECT_EQ(pool.Size(), static_cast<std::size_t>(wanted));
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  }
  ContextPool all;
  EXPECT_EQ(all.Size(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}
#endif

TEST(ContextPool, AnExplicitSizeIsKept) {
  ContextPool pool(3);
  EXPECT_EQ(pool.Size(), 3u);
}

}  // namespace
}  // namespace tessik::task
