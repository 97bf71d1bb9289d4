#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tessary {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

TEST(Tasks, RunWhileGivesTheResultOfWorkThatEnds) {
  Tasks tasks;
  auto r = runWhile<int>(tasks, Context::background(), [] { return 42; });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
}

// The caller stops waiting when its context ends; the stuck work keeps its
// owner, which the end of the program can wait for with a bound of its own.
TEST(Tasks, AWaitEndsWithItsContextWhileTheWorkGoesOn) {
  Tasks tasks;
  Event release, entered;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Slot<Expected<int>> got;
  std::jthread caller([&, c = ctx] {
    got.tryPut(runWhile<int>(tasks, c, [&] {
      entered.fire();
      release.wait();
      return 7;
    }));
  });
  ASSERT_TRUE(entered.waitUntil(Clock::now() + kBound));
  EXPECT_TRUE(got.empty());
  cancel();
  auto [wctx, wcancel] = Context::withTimeout(Context::background(), kBound);
  auto r = got.take(wctx);
  ASSERT_TRUE(r.has_value()) << "the caller did not return";
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is(ErrCanceled)) << r->error().text();
  EXPECT_EQ(tasks.running(), 1u);
  EXPECT_FALSE(tasks.waitIdle(Clock::now() + 20ms));
  release.fire();
  EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
  EXPECT_EQ(tasks.running(), 0u);
}

TEST(Tasks, EndedTasksAreJoinedAsNewOnesStart) {
  Tasks tasks;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(tasks.start([&] { ++ran; }));
    ASSERT_TRUE(tasks.waitIdle(Clock::now() + kBound));
  }
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(tasks.running(), 0u);
}

// The owner's end joins work still running, so nothing outlives what it
// uses.
TEST(Tasks, DestroyingWaitsForRunningWork) {
  std::atomic<bool> finished = false;
  Event entered, release;
  std::jthread releaser;
  {
    Tasks tasks;
    ASSERT_FALSE(tasks.start([&] {
      entered.fire();
      release.wait();
      finished = true;
    }));
    ASSERT_TRUE(entered.waitUntil(Clock::now() + kBound));
    releaser = std::jthread([&] { release.fire(); });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace tessary
