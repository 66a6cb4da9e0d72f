#include "core/utils/aside_thread.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

namespace utils {
namespace {

cpu_set_t processorsOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

// The work runs once, on a thread of its own, which ends before the object
// does; and the thread may use the processors its starter may, whether the
// starter may use many or one.
TEST(AsideThread, RunsItsWorkOnceWhereItsStarterMayRun) {
  std::thread([] {
    for (bool limited : {false, true}) {
      SCOPED_TRACE(limited ? "starter on one processor" : "starter on all its processors");
      if (limited) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      }
      cpu_set_t starter = processorsOfThisThread();
      std::atomic<int> runs{0};
      std::thread::id on;
      cpu_set_t its;
      CPU_ZERO(&its);
      {
        AsideThread thread([&] {
          on = std::this_thread::get_id();
          its = processorsOfThisThread();
          ++runs;
        });
        EXPECT_TRUE(thread.joinable());
        AsideThread moved(std::move(thread));
        EXPECT_FALSE(thread.joinable());
        EXPECT_TRUE(moved.joinable());
      }
      EXPECT_EQ(runs, 1);
      EXPECT_NE(on, std::this_thread::get_id());
      EXPECT_TRUE(CPU_EQUAL(&its, &starter));
    }
  }).join();

  AsideThread joined([] {});
  joined.join();
  EXPECT_FALSE(joined.joinable());
  joined.join();
}

}  // namespace
}  // namespace utils
