// Tasks when memory runs short: a task that cannot be set up is refused
// with an error, nothing of it runs, no exception escapes, and nothing is
// left that the program's end would wait for. And a change is still heard
// of by every watcher: telling them allocates nothing. Each allocation made while
// a task is started is made to fail in turn. A program of its own, as it
// replaces the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "base/tasks.h"

namespace {
// Allocations left before the one that fails on this thread; -1: none fails.
thread_local int gFailIn = -1;
}  // namespace

// GCC takes the free() below for one on memory from the library's own
// operator new, which these replace: the warning does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (gFailIn >= 0 && gFailIn-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tessary {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;

// Runs `attempt` on a thread of its own with the allocation that comes
// `failIn` allocations later failing there; false when it did not return
// in time (a task joined under the lock its own end needs would never).
template <class F>
bool returnsInTime(int failIn, F attempt) {
  Event returned;
  std::thread t([&] {
    gFailIn = failIn;
    attempt();
    gFailIn = -1;
    returned.fire();
  });
  if (!returned.waitUntil(Clock::now() + kBound)) {
    t.detach();  // it can never be joined; the failure below ends the run
    return false;
  }
  t.join();
  return true;
}

TEST(TasksMemory, AStartThatRunsShortOfMemoryIsRefusedCleanly) {
  for (int failIn = 0; failIn < 6; ++failIn) {
    SCOPED_TRACE(failIn);
    Tasks tasks;
    std::atomic<int> ran{0};
    Error err;
    bool threw = false;
    ASSERT_TRUE(returnsInTime(failIn, [&] {
      try {
        err = tasks.start([&ran] { ++ran; });
      } catch (...) {
        threw = true;
      }
    })) << "start hung";
    EXPECT_FALSE(threw);
    EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
    if (err) {
      EXPECT_EQ(err.text().rfind("cannot start a task: ", 0), 0u) << err.text();
      EXPECT_EQ(ran.load(), 0);
    } else {
      EXPECT_EQ(ran.load(), 1);
    }
  }
}

// The first allocation the fire makes fails (it should make none): each watcher is still called,
// also when one of them unwatches another, and the event can go at once
// (a notification left in flight would hold its destructor for good).
TEST(TasksMemory, AChangeReachesEveryWatcherWithoutMemory) {
  for (bool unwatchOther : {false, true}) {
    SCOPED_TRACE(unwatchOther);
    std::optional<Event> e(std::in_place);
    int first = 0, second = 0;
    std::uint64_t secondId = 0;
    e->watch([&] {
      ++first;
      if (unwatchOther) e->unwatch(secondId);
    });
    secondId = e->watch([&] { ++second; });
    bool threw = false;
    ASSERT_TRUE(returnsInTime(-1, [&] {
      gFailIn = 0;
      try {
        e->fire();
      } catch (...) {
        threw = true;
      }
      gFailIn = -1;
    })) << "fire hung";
    EXPECT_FALSE(threw);
    EXPECT_EQ(first, 1);
    // A watcher unwatched before its turn has nothing more to hear.
    EXPECT_EQ(second, unwatchOther ? 0 : 1);
    ASSERT_TRUE(returnsInTime(-1, [&] { e.reset(); })) << "the event could not go";
  }
}

// Short of memory before the work is started, runWhile says so; once it
// has started, the work goes on whatever happens to the wait, and the
// caller is never told it was not done.
TEST(TasksMemory, RunWhileShortOfMemoryNeverMisreportsTheWork) {
  for (int failIn = 0; failIn < 8; ++failIn) {
    SCOPED_TRACE(failIn);
    Tasks tasks;
    const Context ctx = Context::background();
    std::atomic<int> ran{0};
    std::function<int()> work = [&ran] { return ++ran; };
    std::optional<Expected<int>> got;
    bool threw = false;
    ASSERT_TRUE(returnsInTime(failIn, [&] {
      try {
        got = runWhile<int>(tasks, ctx, std::move(work));
      } catch (const std::bad_alloc&) {
        threw = true;  // the wait could not be had, after the work began
      }
    })) << "runWhile hung";
    EXPECT_TRUE(tasks.waitIdle(Clock::now() + kBound));
    if (threw) {
      EXPECT_EQ(ran.load(), 1);
    } else if (!*got) {
      EXPECT_EQ(got->error().text().rfind("cannot start a task: ", 0), 0u) << got->error().text();
      EXPECT_EQ(ran.load(), 0);
    } else {
      EXPECT_EQ(**got, 1);
    }
  }
}

}  // namespace
}  // namespace tessary
