#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/calls_back.h"
#include "base/threads.h"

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

// Which thread this is: a new thread gets a new number, even where the
// system hands a new thread the id of one that has ended.
int threadSerial() {
  static std::atomic<int> next{0};
  thread_local const int mine = ++next;
  return mine;
}

// Work given one piece after another runs on the same task: the pool does
// not start a thread per call.
TEST(Tasks, WorkOneAfterAnotherRunsOnTheSameTask) {
  Tasks tasks;
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) {
    auto r = runWhile<int>(tasks, Context::background(), [] { return threadSerial(); });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    seen.push_back(*r);
  }
  for (auto& t : seen) EXPECT_EQ(t, seen.front());
  EXPECT_NE(seen.front(), threadSerial());
  EXPECT_EQ(tasks.tasks(), 1u);
}

// Holds the work it is given until released.
struct Gate {
  Event entered, release;
  std::function<void()> hold() {
    return [this] {
      entered.fire();
      release.waitUntil(Clock::now() + 30s);
    };
  }
};

// Work that never returns holds only its own task; once every task is so
// held, more work waits in the queue and is carried out by the first task
// that comes free.
TEST(Tasks, PastItsSizeThePoolQueuesWorkUntilATaskIsFree) {
  Tasks tasks(TasksOptions{.maxTasks = 2});
  Gate a, b;
  ASSERT_FALSE(tasks.start(a.hold()));
  ASSERT_FALSE(tasks.start(b.hold()));
  ASSERT_TRUE(a.entered.waitUntil(Clock::now() + kBound));
  ASSERT_TRUE(b.entered.waitUntil(Clock::now() + kBound));
  Event ran;
  ASSERT_FALSE(tasks.start([&] { ran.fire(); }));
  EXPECT_FALSE(ran.waitUntil(Clock::now() + 20ms));
  EXPECT_EQ(tasks.tasks(), 2u);
  EXPECT_EQ(tasks.running(), 3u);
  b.release.fire();
  EXPECT_TRUE(ran.waitUntil(Clock::now() + kBound));
  a.release.fire();
  EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
}

// A wait cut short while the work still waits for a task takes it out of
// the queue: it never runs, and the caller is told it was not begun, never
// that it was given up while it might still run.
TEST(Tasks, AWaitEndedBeforeTheWorkBeganWithdrawsIt) {
  Tasks tasks(TasksOptions{.maxTasks = 1});
  Gate stuck;
  ASSERT_FALSE(tasks.start(stuck.hold()));
  ASSERT_TRUE(stuck.entered.waitUntil(Clock::now() + kBound));
  std::atomic<bool> ran = false;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  auto r = runWhile<int>(tasks, ctx, [&] {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrNotBegun)) << r.error().text();
  EXPECT_FALSE(r.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(tasks.running(), 1u);
  stuck.release.fire();
  EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
  // Whatever came after the stuck one has had its turn by now.
  auto after = runWhile<int>(tasks, Context::background(), [] { return 2; });
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(ran.load());
}

// A task idle for its timeout ends; the next work starts another.
TEST(Tasks, AnIdleTaskEndsAndTheNextWorkStartsAnother) {
  Tasks tasks(TasksOptions{.maxTasks = 4, .idleTimeout = 1ms});
  ASSERT_TRUE(runWhile<int>(tasks, Context::background(), [] { return 1; }).has_value());
  auto until = Clock::now() + kBound;
  while (tasks.tasks() > 0 && Clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(tasks.tasks(), 0u);
  auto r = runWhile<int>(tasks, Context::background(), [] { return 2; });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 2);
}

// When no thread can be had: a pool with no task refuses the work at once
// (it has not begun, and nothing is left queued); a pool whose tasks run
// queues it for them.
TEST(Tasks, WorkNoNewTaskCanTakeIsRefusedOrQueuedForTheTasksThatRun) {
  {
    Tasks tasks;
    ThreadStartsFail failing;
    std::atomic<bool> ran = false;
    auto r = runWhile<int>(tasks, Context::background(), [&] {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("cannot start a task: ", 0), 0u) << r.error().text();
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_FALSE(ran.load());
  }
  Tasks tasks;
  Gate busy;
  ASSERT_FALSE(tasks.start(busy.hold()));
  ASSERT_TRUE(busy.entered.waitUntil(Clock::now() + kBound));
  ThreadStartsFail failing;
  Slot<std::thread::id> where;
  ASSERT_FALSE(tasks.start([&] { where.tryPut(std::this_thread::get_id()); }));
  EXPECT_EQ(tasks.running(), 2u);
  busy.release.fire();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  auto got = where.take(ctx);
  ASSERT_TRUE(got.has_value()) << "the queued work never ran";
  EXPECT_EQ(tasks.tasks(), 1u);
}

// Calls back into the pool as it is destroyed.
testing::CallsBack callsBack(Tasks& tasks, Event& gone) {
  return testing::CallsBack([&tasks, &gone] {
    (void)tasks.withdraw(0);
    (void)tasks.running();
    (void)tasks.start([] {});
    gone.fire();
  });
}

// What work holds is let go outside the pool's lock, whether it ran or was
// withdrawn, so it may give or withdraw work as it goes.
TEST(Tasks, WhatWorkHoldsMayCallBackIntoThePool) {
  Event finished;
  std::jthread t([&] {
    Tasks tasks(TasksOptions{.maxTasks = 1});
    Event ranGone, withdrawnGone;
    ASSERT_FALSE(tasks.start([c = callsBack(tasks, ranGone)] {}));
    ASSERT_TRUE(ranGone.waitUntil(Clock::now() + kBound));
    Gate stuck;
    ASSERT_FALSE(tasks.start(stuck.hold()));
    ASSERT_TRUE(stuck.entered.waitUntil(Clock::now() + kBound));
    auto id = tasks.submit([c = callsBack(tasks, withdrawnGone)] {});
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(tasks.withdraw(*id));
    EXPECT_TRUE(withdrawnGone.fired());
    stuck.release.fire();
    EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
    finished.fire();
  });
  if (!finished.waitUntil(Clock::now() + 30s)) {
    std::fprintf(stderr, "work calling back into its pool did not end within 30s\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace
}  // namespace tessary
