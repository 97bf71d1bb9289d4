#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/random.h"
#include "base/slot.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // generous upper bound for waits that must end

TEST(Context, MsUntilRoundsUpAndStaysAFiniteWait) {
  EXPECT_EQ(msUntil(Clock::now() - 5s), 0u);
  EXPECT_EQ(msUntil(Clock::now() + std::chrono::hours(24 * 1000)), 0xFFFFFFFEu);
  auto soon = msUntil(Clock::now() + 10s + 500us);
  EXPECT_GE(soon, 9'001u);
  EXPECT_LE(soon, 10'001u);
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(ErrCanceled));
  cancelChild();  // a second cancel does nothing
  EXPECT_TRUE(child.err().is(ErrCanceled));
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [child, c2] = Context::withCancel(parent);
  EXPECT_TRUE(child.done());
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  auto [child, c2] = Context::withTimeout(ctx, 1h);
  EXPECT_EQ(child.deadline(), ctx.deadline());
  EXPECT_TRUE(child.waitFor(kBound));
  EXPECT_TRUE(child.err().is(ErrDeadlineExceeded));
  cancel();  // after the deadline the reason stays "deadline exceeded"
  EXPECT_TRUE(ctx.err().is(ErrDeadlineExceeded));
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.waitFor(kBound));
  EXPECT_FALSE(Context::background().waitFor(1ms));
}

TEST(Slot, TryPutDropsSecondValue) {
  Slot<int> s;
  EXPECT_TRUE(s.tryPut(1));
  EXPECT_FALSE(s.tryPut(2));
  EXPECT_EQ(s.tryTake(), 1);
  EXPECT_EQ(s.tryTake(), std::nullopt);
}

TEST(Slot, PutNewestReplacesUnread) {
  Slot<int> s;
  s.putNewest(1);
  s.putNewest(2);
  EXPECT_EQ(s.tryTake(), 2);
  EXPECT_TRUE(s.empty());
}

TEST(Slot, TakeWaitsForWriterOrContext) {
  Slot<int> s;
  std::jthread t([&] { s.tryPut(7); });
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  auto v = s.take(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);

  auto [short_ctx, c2] = Context::withTimeout(Context::background(), 5ms);
  auto none = s.take(short_ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrDeadlineExceeded));
}

TEST(Selector, WakesOnAnyWatchedSource) {
  Slot<int> a, b;
  Event e;
  Selector sel;
  sel.watch(a);
  sel.watch(b);
  sel.watch(e);
  std::jthread t([&] { b.tryPut(1); });
  auto until = Clock::now() + kBound;
  while (b.empty() && Clock::now() < until) sel.wait(until);
  EXPECT_EQ(b.tryTake(), 1);
  e.fire();
  sel.wait(Clock::now() + kBound);  // returns at once: notified since the last wait
  EXPECT_TRUE(e.fired());
  EXPECT_FALSE(e.fire());
}

// Two tasks hand a value back and forth, each waiting for the other's: a
// wake-up lost between a task's last look and its sleep leaves both waiting
// until the bound.
TEST(Selector, ManyHandOffsLoseNoWakeUp) {
  constexpr int kRounds = 2000;
  Slot<int> there, back;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  std::jthread echo([&, c = ctx] {
    for (int i = 0; i < kRounds; ++i) {
      auto v = there.take(c);
      if (!v) return;
      back.tryPut(*v);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    there.tryPut(i);
    auto v = back.take(ctx);
    ASSERT_TRUE(v) << "round " << i << ": " << v.error().text();
    ASSERT_EQ(*v, i);
  }
}

TEST(Random, HexHasRightLengthAndDiffers) {
  auto a = randomHex(32), b = randomHex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A taker may free a slot (or an event) as soon as it has seen the change,
// while the writer is still waking the watchers; under the sanitizers a
// writer that touched the freed source would show up here.
#ifdef _WIN32
constexpr int kFreeRounds = 200;  // a thread takes milliseconds to start under Wine
#else
constexpr int kFreeRounds = 2000;
#endif

TEST(Slot, MayBeFreedRightAfterItsValueIsTaken) {
  for (int i = 0; i < kFreeRounds; ++i) {
    auto* slot = new Slot<int>;
    slot->watch([] {});
    std::jthread writer([slot] { slot->tryPut(1); });
    while (!slot->tryTake()) {
    }
    delete slot;
  }
}

TEST(Event, MayBeFreedRightAfterItFired) {
  for (int i = 0; i < kFreeRounds; ++i) {
    auto* ev = new Event;
    ev->watch([] {});
    std::jthread firer([ev] { ev->fire(); });
    while (!ev->fired()) {
    }
    delete ev;
  }
}

}  // namespace
}  // namespace tessary
