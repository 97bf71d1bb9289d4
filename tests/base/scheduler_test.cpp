#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/calls_back.h"
#include "base/slot.h"
#include "base/threads.h"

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

// Which thread this is: a new thread gets a new number, even where the
// system hands a new thread the id of one that has ended.
int threadSerial() {
  static std::atomic<int> next{0};
  thread_local const int mine = ++next;
  return mine;
}

// A scheduler never given an action holds no task; from the first action
// on, one task runs them all, whenever they come, and stays for the next.
TEST(Scheduler, OneTaskRunsEveryActionFromTheFirstOn) {
  Scheduler s;
  EXPECT_FALSE(s.running());
  std::vector<int> seen;
  std::mutex m;
  for (int round = 0; round < 3; ++round) {
    Event ran;
    s.post([&] {
      {
        std::lock_guard lk(m);
        seen.push_back(threadSerial());
      }
      ran.fire();
    });
    ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s)) << round;
    // Nothing waits now, and the task is still there for the next.
    EXPECT_TRUE(s.running()) << round;
  }
  auto id = s.after(1h, [] {});
  s.cancel(id);
  EXPECT_EQ(s.waiting(), 0u);
  Event last;
  s.after(1ms, [&] {
    {
      std::lock_guard lk(m);
      seen.push_back(threadSerial());
    }
    last.fire();
  });
  ASSERT_TRUE(last.waitUntil(Clock::now() + 10s));
  std::lock_guard lk(m);
  ASSERT_FALSE(seen.empty());
  for (auto& t : seen) EXPECT_EQ(t, seen.front());
  EXPECT_NE(seen.front(), threadSerial());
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

// Runs f on a thread of its own and ends the whole run when it has not
// returned in time: a deadlock cannot be joined, and a hang says nothing.
template <class F>
void endsInTime(const char* what, F f) {
  Event finished;
  std::jthread t([&] {
    f();
    finished.fire();
  });
  if (!finished.waitUntil(Clock::now() + 30s)) {
    std::fprintf(stderr, "%s did not end within 30s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// Calls back into the scheduler as it is destroyed, as a capture that
// cancels or gives a timer of its own does.
testing::CallsBack callsBack(Scheduler& s, Event& gone) {
  return testing::CallsBack([&s, &gone] {
    s.cancel(s.after(1h, [] {}));
    (void)s.waiting();
    gone.fire();
  });
}

// What an action holds is destroyed outside the scheduler's lock, whether
// the action ran, was cancelled, or was dropped when the scheduler ended.
TEST(Scheduler, AnActionsCaptureMayCallBackIntoTheScheduler) {
  endsInTime("an action's capture that calls back", [] {
    Event ranGone, cancelledGone, droppedGone;
    {
      Scheduler s;
      Event ran;
      s.post([&ran, c = callsBack(s, ranGone)] { ran.fire(); });
      ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s));
      ASSERT_TRUE(ranGone.waitUntil(Clock::now() + 10s));
      auto id = s.after(1h, [c = callsBack(s, cancelledGone)] {});
      s.cancel(id);
      EXPECT_TRUE(cancelledGone.fired());
      s.after(1h, [c = callsBack(s, droppedGone)] {});
    }
    EXPECT_TRUE(droppedGone.fired());
  });
}

// When no thread can be had for its task, an action is not kept (nothing
// would ever run it): the caller learns so, and what it held is let go.
// The next action, once a thread can be had, starts the task; a task that
// already runs needs no new thread.
TEST(Scheduler, AnActionNoTaskCanRunIsRefusedNotKept) {
  Scheduler s;
  Event gone;
  struct Flag {
    Event* e;
    ~Flag() {
      if (e) e->fire();
    }
  };
  {
    ThreadStartsFail failing;
    auto flag = std::make_shared<Flag>(&gone);
    bool ran = false;
    EXPECT_EQ(s.after(1ms, [&ran, flag] { ran = true; }), 0u);
    EXPECT_FALSE(s.post([&ran] { ran = true; }));
    flag.reset();
    EXPECT_TRUE(gone.fired());
    EXPECT_EQ(s.waiting(), 0u);
    EXPECT_FALSE(s.running());
    EXPECT_FALSE(ran);
  }
  Event ran;
  EXPECT_TRUE(s.post([&] { ran.fire(); }));
  ASSERT_TRUE(ran.waitUntil(Clock::now() + 10s));
  ThreadStartsFail failing;
  Event later;
  EXPECT_NE(s.after(1ms, [&] { later.fire(); }), 0u);
  EXPECT_TRUE(later.waitUntil(Clock::now() + 10s));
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
