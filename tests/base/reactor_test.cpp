#include "base/reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/calls_back.h"
#include "base/slot.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tessary {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // generous upper bound for waits that must end

// Something the reactor can wait on that stays signalled until cleared: a
// manual-reset event on Windows, a pipe holding a byte elsewhere.
class Signal {
 public:
#ifdef _WIN32
  Signal() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Signal() { ::CloseHandle(h_); }
  void set() { ::SetEvent(h_); }
  void clear() { ::ResetEvent(h_); }
  ReactorHandle handle() const { return h_; }

 private:
  HANDLE h_;
#else
  Signal() {
    if (::pipe(fds_) == 0) ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void set() {
    char b = 1;
    (void)!::write(fds_[1], &b, 1);
  }
  void clear() {
    char buf[16];
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
  }
  ReactorHandle handle() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
#endif
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
};

std::unique_ptr<Reactor> makeReactor() {
  auto r = Reactor::make();
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : nullptr;
}

TEST(Reactor, NotifyFromAnotherTaskEndsTheWait) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  std::atomic<bool> notified{false};
  std::jthread t([&] {
    notified = true;
    r->notify();
  });
  const auto start = Clock::now();
  while (!notified) r->runOnce(Clock::now() + kBound);
  // A notification made before the wait is kept for it.
  r->notify();
  r->runOnce(Clock::now() + kBound);
  EXPECT_LT(Clock::now() - start, kBound);
}

TEST(Reactor, ReturnsAtTheDeadlineWhenNothingHappens) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal quiet;
  bool called = false;
  ASSERT_TRUE(r->add(quiet.handle(), [&] { called = true; }));
  const auto until = Clock::now() + 30ms;
  r->runOnce(until);
  EXPECT_GE(Clock::now(), until);
  EXPECT_FALSE(called);
}

TEST(Reactor, PostedWorkRunsOnTheReactorsTaskInOrder) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  std::vector<int> order;
  std::vector<std::thread::id> ranOn;
  std::jthread t([&] {
    for (int i = 0; i < 5; ++i) {
      r->post([&, i] {
        order.push_back(i);
        ranOn.push_back(std::this_thread::get_id());
      });
    }
  });
  const auto end = Clock::now() + kBound;
  while (order.size() < 5 && Clock::now() < end) r->runOnce(end);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(Reactor, ServesAHandleThatStaysSignalledUntilItIsRemoved) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal s;
  int calls = 0;
  auto id = r->add(s.handle(), [&] { ++calls; });
  ASSERT_TRUE(id);
  s.set();
  for (int i = 0; i < 3; ++i) r->runOnce(Clock::now() + kBound);
  EXPECT_EQ(calls, 3);
  r->remove(*id);
  r->runOnce(Clock::now() + 20ms);
  EXPECT_EQ(calls, 3);
}

TEST(Reactor, ACallbackMayRemoveItselfAndOthers) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal a, b;
  int aCalls = 0, bCalls = 0;
  std::uint64_t aId = 0, bId = 0;
  auto ra = r->add(a.handle(), [&] {
    ++aCalls;
    r->remove(aId);
    r->remove(bId);
  });
  auto rb = r->add(b.handle(), [&] { ++bCalls; });
  ASSERT_TRUE(ra && rb);
  aId = *ra;
  bId = *rb;
  a.set();
  b.set();
  r->runOnce(Clock::now() + kBound);
  r->runOnce(Clock::now() + 20ms);
  EXPECT_EQ(aCalls, 1);
  EXPECT_EQ(bCalls, 0);
}

TEST(Reactor, AHandleThatStaysSignalledDoesNotStarveTheOthers) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal first, second;
  bool secondSeen = false;
  ASSERT_TRUE(r->add(first.handle(), [] {}));
  ASSERT_TRUE(r->add(second.handle(), [&] {
    secondSeen = true;
    second.clear();
  }));
  first.set();
  second.set();
  r->runOnce(Clock::now() + kBound);
  EXPECT_TRUE(secondSeen);
}

TEST(Reactor, RefusesMoreHandlesThanASystemWaitTakes) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal s;
  for (std::size_t i = 0; i < Reactor::kMaxHandles; ++i) ASSERT_TRUE(r->add(s.handle(), [] {}));
  auto over = r->add(s.handle(), [] {});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("63"), std::string::npos) << over.error().text();
}

TEST(Reactor, ASelectorOnItServesTheHandlesWhileItWaits) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal s;
  Slot<int> slot;
  bool served = false;
  std::uint64_t id = 0;
  auto added = r->add(s.handle(), [&] {
    served = true;
    r->remove(id);
    slot.tryPut(7);
  });
  ASSERT_TRUE(added);
  id = *added;
  Selector sel(*r);
  sel.watch(slot);
  s.set();
  const auto end = Clock::now() + kBound;
  std::optional<int> got;
  while (!(got = slot.tryTake()) && Clock::now() < end) sel.wait(end);
  EXPECT_TRUE(served);
  EXPECT_EQ(got, 7);
}

TEST(Reactor, ASelectorOnItWakesForAChangeMadeByAnotherTask) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Slot<int> slot;
  Selector sel(*r);
  sel.watch(slot);
  std::jthread t([&] { slot.tryPut(1); });
  const auto end = Clock::now() + kBound;
  while (slot.empty() && Clock::now() < end) sel.wait(end);
  EXPECT_FALSE(slot.empty());
}

// ---- Timers -------------------------------------------------------------------

TEST(Reactor, TimersRunOnItsTaskInTimeOrderAndEqualTimesInOrderGiven) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  std::vector<int> ran;
  const auto base = Clock::now();
  r->at(base + 3ms, [&] { ran.push_back(3); });
  r->at(base + 1ms, [&] { ran.push_back(1); });
  r->at(base + 2ms, [&] { ran.push_back(21); });
  r->at(base + 2ms, [&] { ran.push_back(22); });
  // No deadline of its own: only the timers end the waits.
  const auto deadline = Clock::now() + kBound;
  while (ran.size() < 4 && Clock::now() < deadline) r->runOnce(std::nullopt);
  EXPECT_EQ(ran, (std::vector<int>{1, 21, 22, 3}));
  EXPECT_EQ(r->timersWaiting(), 0u);
}

TEST(Reactor, ATimerSetFromAnotherTaskWakesTheWait) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  std::atomic<bool> ran{false};
  Slot<bool> waiting;
  std::jthread t([&] {
    waiting.take(Context::background());
    r->at(Clock::now(), [&] { ran = true; });
  });
  waiting.tryPut(true);
  const auto start = Clock::now();
  while (!ran && Clock::now() - start < kBound) r->runOnce(Clock::now() + 10 * kBound);
  EXPECT_TRUE(ran);
  EXPECT_LT(Clock::now() - start, kBound);
}

// What a timer holds: on its destruction it counts and calls back into
// the reactor, which under the reactor's lock would deadlock.
testing::CallsBack callsBack(Reactor& r, const std::shared_ptr<std::atomic<int>>& destroyed) {
  return testing::CallsBack([&r, destroyed] {
    ++*destroyed;
    r.cancel(r.at(Clock::now() + 10 * kBound, [] {}));
  });
}

TEST(Reactor, ACancelledTimerDoesNotRunAndWhatTimersHeldMayCallBack) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> ran{0};
  const auto base = Clock::now();
  auto cancelled = r->at(base, [&ran, hold = callsBack(*r, destroyed)] { ran += 100; });
  r->at(base + 1ms, [&ran, hold = callsBack(*r, destroyed)] { ++ran; });
  r->cancel(cancelled);
  r->cancel(cancelled);  // a second time, or an unknown id: nothing
  r->cancel(0);
  EXPECT_EQ(destroyed->load(), 1);
  const auto deadline = Clock::now() + kBound;
  while (ran == 0 && Clock::now() < deadline) r->runOnce(std::nullopt);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(destroyed->load(), 2);
  EXPECT_EQ(r->timersWaiting(), 0u);
}

TEST(Reactor, TimersNotYetRunGoWithTheReactorUnrun) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> ran{false};
  {
    auto r = makeReactor();
    ASSERT_TRUE(r);
    r->at(Clock::now() + 10 * kBound, [&ran, d = destroyed] {
      (void)d;
      ran = true;
    });
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyed.use_count(), 1);
}

// A round run from inside one of the things a round runs (here posted
// work) serves what is due then: the work posted after it, in order, the
// handle signalled, the timer due. The outer round, once it is back,
// serves nothing of what its own wait found, which the inner round has
// already seen and served.
TEST(Reactor, ARoundRunFromInsideARoundServesWhatIsDueAndTheOuterNothingStale) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal s;
  int served = 0;
  ASSERT_TRUE(r->add(s.handle(), [&] {
    ++served;
    s.clear();
  }));
  std::vector<std::string> order;
  bool timerRan = false;
  r->post([&] {
    order.push_back("first");
    r->at(Clock::now(), [&] { timerRan = true; });
    const auto end = Clock::now() + kBound;
    while ((served == 0 || order.size() < 3 || !timerRan) && Clock::now() < end) r->runOnce(end);
    order.push_back("first, after its inner rounds");
  });
  r->post([&] { order.push_back("second"); });
  r->post([&] { order.push_back("third"); });
  s.set();
  r->runOnce(Clock::now() + kBound);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first, after its inner rounds"}));
  EXPECT_EQ(served, 1);
  EXPECT_TRUE(timerRan);
  r->runOnce(Clock::now() + 20ms);
  EXPECT_EQ(served, 1);
}

#ifdef _WIN32
// An auto-reset handle is taken by the wait that sees it: served once per
// signal, also when it is found signalled behind another.
TEST(Reactor, AnAutoResetEventIsServedOncePerSignal) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  Signal first;
  HANDLE ev = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  int calls = 0;
  ASSERT_TRUE(r->add(first.handle(), [&] { first.clear(); }));
  ASSERT_TRUE(r->add(ev, [&] { ++calls; }));
  first.set();
  ::SetEvent(ev);
  r->runOnce(Clock::now() + kBound);
  EXPECT_EQ(calls, 1);
  r->runOnce(Clock::now() + 20ms);
  EXPECT_EQ(calls, 1);
  ::SetEvent(ev);
  r->runOnce(Clock::now() + kBound);
  EXPECT_EQ(calls, 2);
  ::CloseHandle(ev);
}

TEST(Reactor, AWaitableTimerCallsBackAtItsDueTime) {
  auto r = makeReactor();
  ASSERT_TRUE(r);
  HANDLE timer = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  bool fired = false;
  ASSERT_TRUE(r->add(timer, [&] { fired = true; }));
  LARGE_INTEGER due;
  due.QuadPart = -30 * 10'000;  // 30 ms from now
  const auto set = Clock::now();
  ASSERT_TRUE(::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  const auto end = set + kBound;
  while (!fired && Clock::now() < end) r->runOnce(end);
  EXPECT_TRUE(fired);
  // Timers may run a clock tick early; never a whole 10 ms.
  EXPECT_GE(Clock::now() - set, 20ms);
  ::CloseHandle(timer);
}

// A message-only window on the calling thread whose WM_APP messages (and
// those above) go to a function of the test's.
class TestWindow {
 public:
  explicit TestWindow(std::function<void(UINT)> onMessage) : on_(std::move(onMessage)) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TessaryReactorTestWindow";
    ::RegisterClassExW(&wc);
    hwnd_ = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (hwnd_) ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~TestWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && msg >= WM_APP) {
      self->on_(msg);
      return 0;
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }
  std::function<void(UINT)> on_;
  HWND hwnd_ = nullptr;
};

std::unique_ptr<Reactor> makeMessagesReactor() {
  auto r = Reactor::make({.windowMessages = true});
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : nullptr;
}

// Made to serve window messages, the reactor's wait dispatches the
// thread's messages, sent from another thread or posted, on its own task;
// a plain one leaves them queued.
TEST(Reactor, OneThatServesWindowMessagesDispatchesThemWhileItWaits) {
  auto plain = makeReactor();
  auto r = makeMessagesReactor();
  ASSERT_TRUE(plain && r);
  std::vector<UINT> got;
  std::vector<std::thread::id> ranOn;
  TestWindow w([&](UINT msg) {
    got.push_back(msg);
    ranOn.push_back(std::this_thread::get_id());
  });
  ASSERT_NE(w.hwnd(), nullptr);
  ASSERT_TRUE(::PostMessageW(w.hwnd(), WM_APP + 1, 0, 0));
  plain->runOnce(Clock::now() + 20ms);
  EXPECT_TRUE(got.empty());
  Event sent;
  std::jthread sender([&] {
    ::SendMessageW(w.hwnd(), WM_APP, 0, 0);
    sent.fire();
  });
  const auto end = Clock::now() + kBound;
  while ((got.size() < 2 || !sent.fired()) && Clock::now() < end) r->runOnce(end);
  // Sent messages are dispatched before posted ones, so either order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<UINT>{WM_APP, WM_APP + 1}));
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(sent.fired());
}

// A message's handler may run the loop itself until what it waits for has
// come (a handle signalled, work posted); a message that comes meanwhile
// waits for the outer round instead of nesting inside the handler.
TEST(Reactor, AMessagesHandlerMayRunTheLoopWithoutMessagesNesting) {
  auto r = makeMessagesReactor();
  ASSERT_TRUE(r);
  Signal s;
  bool served = false, posted = false, inside = false, laterInside = true;
  int later = 0;
  ASSERT_TRUE(r->add(s.handle(), [&] {
    served = true;
    s.clear();
  }));
  HWND hwnd = nullptr;
  TestWindow w([&](UINT msg) {
    if (msg == WM_APP + 1) {
      ++later;
      laterInside = inside;
      return;
    }
    inside = true;
    ::PostMessageW(hwnd, WM_APP + 1, 0, 0);
    r->post([&] { posted = true; });
    s.set();
    const auto end = Clock::now() + kBound;
    while (!(served && posted) && Clock::now() < end) r->runOnce(end);
    inside = false;
  });
  hwnd = w.hwnd();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(::PostMessageW(hwnd, WM_APP, 0, 0));
  const auto end = Clock::now() + kBound;
  while (later == 0 && Clock::now() < end) r->runOnce(end);
  EXPECT_TRUE(served);
  EXPECT_TRUE(posted);
  EXPECT_EQ(later, 1);
  EXPECT_FALSE(laterInside);
}

// A wait that also wakes for messages takes one handle fewer.
TEST(Reactor, OneThatServesWindowMessagesRefusesTheHandleItsWaitCannotTake) {
  auto r = makeMessagesReactor();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->maxHandles(), Reactor::kMaxHandles - 1);
  Signal s;
  for (std::size_t i = 0; i < r->maxHandles(); ++i) ASSERT_TRUE(r->add(s.handle(), [] {}));
  auto over = r->add(s.handle(), [] {});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("62"), std::string::npos) << over.error().text();
}
#else
TEST(Reactor, WindowMessagesAreRefusedWhereThereAreNone) {
  auto r = Reactor::make({.windowMessages = true});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("window messages"), std::string::npos) << r.error().text();
}
#endif

}  // namespace
}  // namespace tessary
