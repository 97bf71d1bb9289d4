#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/slot.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, RunsActionsInTimeOrderThenInOrderGiven) {
  Scheduler s;
  std::mutex m;
  std::vector<int> order;
  Event last;
  auto note = [&](int v) {
    return [&, v] {
      std::lock_guard lk(m);
      order.push_back(v);
    };
  };
  auto now = Clock::now();
  s.at(now + 30ms, note(3));
  s.at(now + 30ms, note(4));
  s.at(now + 40ms, [&] { last.fire(); });
  s.at(now + 10ms, note(2));
  s.post(note(1));
  ASSERT_TRUE(last.waitUntil(Clock::now() + 10s));
  std::lock_guard lk(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Scheduler, CancelledActionNeverRuns) {
  Scheduler s;
  Event ran, after;
  auto id = s.after(20ms, [&] { ran.fire(); });
  s.cancel(id);
  s.after(40ms, [&] { after.fire(); });
  ASSERT_TRUE(after.waitUntil(Clock::now() + 10s));
  EXPECT_FALSE(ran.fired());
  s.cancel(id);  // unknown ids are ignored
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(Scheduler, ActionsMayScheduleMoreAndDestructionDropsWhatIsNotDue) {
  Event ran;
  bool late = false;
  {
    Scheduler s;
    s.post([&] { s.post([&] { ran.fire(); }); });
    ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s));
    s.after(1h, [&] { late = true; });
  }
  EXPECT_FALSE(late);
}

// An idle scheduler holds no task: one starts for the actions that wait and
// ends once none is left, and the next action starts another.
TEST(Scheduler, RunsATaskOnlyWhileActionsWait) {
  Scheduler s;
  EXPECT_FALSE(s.running());
  auto idle = [&s] {
    auto until = Clock::now() + 10s;
    while (s.running() && Clock::now() < until) std::this_thread::yield();
    return !s.running();
  };
  for (int round = 0; round < 3; ++round) {
    Event ran;
    s.post([&] { ran.fire(); });
    ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s)) << round;
    EXPECT_TRUE(idle()) << round;
  }
  // A cancelled action leaves nothing to wait for.
  auto id = s.after(1h, [] {});
  EXPECT_TRUE(s.running());
  s.cancel(id);
  EXPECT_TRUE(idle());
}

// An action given while the task waits for a later one is run when due,
// not when the later one is: the task is woken for it. The first action
// has the task go on to wait for the hour, which it does before the test
// has woken from that action's signal.
TEST(Scheduler, AnEarlierActionWakesTheWaitingTask) {
  for (int round = 0; round < 20; ++round) {
    Scheduler s;
    Event first, ran;
    s.after(1h, [] {});
    s.post([&] { first.fire(); });
    ASSERT_TRUE(first.waitUntil(Clock::now() + 10s));
    s.post([&] { ran.fire(); });
    ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s)) << round;
  }
}

// Holds the end of the thread it was made on until `go` fires: a task that
// has found nothing left to do but whose thread has yet to end.
struct SlowThreadEnd {
  Event* ending = nullptr;
  Event* go = nullptr;
  ~SlowThreadEnd() {
    if (!ending) return;
    ending->fire();
    go->waitUntil(Clock::now() + 30s);
  }
};
thread_local SlowThreadEnd slowEnd;

// The next action neither waits for the end of the task before it nor
// holds the scheduler while that task is joined.
TEST(Scheduler, AnEndedTaskIsJoinedOutsideTheLock) {
  Scheduler s;
  Event ending, go, ran, posted;
  s.post([&] {
    slowEnd.ending = &ending;
    slowEnd.go = &go;
  });
  ASSERT_TRUE(ending.waitUntil(Clock::now() + 10s));
  std::jthread poster([&] {
    s.post([&] { ran.fire(); });
    posted.fire();
  });
  EXPECT_TRUE(ran.waitUntil(Clock::now() + 10s));
  // Another caller is not held meanwhile either.
  EXPECT_EQ(s.waiting(), 0u);
  go.fire();
  EXPECT_TRUE(posted.waitUntil(Clock::now() + 10s));
}

// Ending a scheduler whose task is waiting, for work or for a time, must
// never hang: the connections' timers end so at every stop of the program.
TEST(Scheduler, EndsWhileItsTaskWaits) {
  Event finished;
  std::jthread loop([&] {
    for (int i = 0; i < 1000; ++i) {
      Scheduler s;
      Event ran;
      s.post([&] { ran.fire(); });
      ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s));
      if (i % 2 == 1) s.after(1h, [] {});
    }
    finished.fire();
  });
  if (!finished.waitUntil(Clock::now() + 60s)) {
    // The loop cannot be joined; a test run that hangs here would say nothing.
    std::fprintf(stderr, "a scheduler did not end within 60s\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace
}  // namespace tessary
