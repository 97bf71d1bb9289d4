// Cancellation, deadlines and waiting on several things at once.
//
// Everything a task may wait for (an Event, a Context, a Slot) is a
// Watchable: it calls its watchers whenever its state changes. A Selector
// watches any number of them and sleeps until one changes or the earliest
// deadline passes, so a loop can wait for "exit report, cancellation,
// restart request or ping tick" without polling:
//
//   Selector sel;
//   sel.watch(ctx); sel.watch(exitSlot); sel.watch(restartSlot);
//   for (;;) {
//     if (ctx.done()) ...;
//     if (auto v = exitSlot.tryTake()) ...;
//     sel.wait(nextTick);
//   }
//
// All types here are thread-safe. Watcher callbacks run on the thread that
// changed the source, outside the source's locks; they must be short and
// must tolerate being called once more after they were unwatched. A source
// may be destroyed as soon as its change has been seen (a taker may free a
// slot right after taking its value): destruction waits for a notification
// still on its way out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessary {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Whole milliseconds from now until `when`, for a system wait: rounded up,
// so that the wait does not end just short of it; 0 once it has passed; at
// most 0xFFFFFFFE, so that it never reads as Windows' endless wait.
std::uint32_t msUntil(TimePoint when);

inline const Error ErrCanceled = Error::make("context canceled");
inline const Error ErrDeadlineExceeded = Error::make("context deadline exceeded");

class Watchable {
 public:
  Watchable() = default;
  Watchable(const Watchable&) = delete;
  Watchable& operator=(const Watchable&) = delete;

  std::uint64_t watch(std::function<void()> cb) const;
  void unwatch(std::uint64_t id) const;

 protected:
  // Waits until no notification is in flight.
  ~Watchable();
  // A change is announced in two steps: beginNotify() in the same hold of
  // the subclass's lock that made the change, so whoever sees the change
  // also sees a notification in flight; then, after that lock is released,
  // finishNotify() calls the watchers and ends the flight.
  void beginNotify() const;
  void finishNotify() const;

 private:
  mutable std::mutex wm_;
  mutable std::condition_variable idle_;
  mutable int inFlight_ = 0;
  mutable std::uint64_t nextId_ = 0;
  // In id order; shared, so that a watcher being called outlives its unwatch.
  mutable std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::function<void()>>>> watchers_;
};

// A one-shot signal: fires once and stays fired.
class Event : public Watchable {
 public:
  // Fires the event; true for the call that actually fired it.
  bool fire();
  bool fired() const;
  // Waits until fired or `until` passes; true when fired.
  bool waitUntil(std::optional<TimePoint> until) const;
  void wait() const { waitUntil(std::nullopt); }

 private:
  mutable std::mutex m_;
  bool fired_ = false;
};

class Context;
class Reactor;
class Waker;

// Sleeps until one of the watched sources changes or a deadline passes.
// Owned and used by one thread. Built on a reactor, it sleeps in the
// reactor's runOnce, so that the handles registered there are served while
// it waits; it is then used on the reactor's task and must not outlive it.
class Selector {
 public:
  Selector();
  explicit Selector(Reactor& reactor);
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  void watch(const Watchable& w);
  // Watches the context's cancellation and includes its deadline in waits.
  void watch(const Context& ctx);
  // Returns when a watched source changed since the previous wait, or at
  // `until` or the earliest watched context deadline, whichever is first.
  // Spurious returns are allowed: callers re-check their conditions.
  void wait(std::optional<TimePoint> until = std::nullopt);
  // Stops watching everything, also what a context's deadline added; it
  // may then watch anew. Safe from inside its own wait (a reactor round
  // run within it), which a fresh selector in its place would not be.
  void clear();

 private:
  std::shared_ptr<Waker> waker_;
  Reactor* reactor_ = nullptr;
  std::vector<std::pair<const Watchable*, std::uint64_t>> watches_;
  std::optional<TimePoint> ctxDeadline_;
};

using CancelFunc = std::function<void()>;

// A cancellation context, shared by value. Cancelling a context cancels
// every context derived from it; a derived context ends at the earlier of
// its own deadline and its parent's.
class Context {
 public:
  // A context that never ends.
  static Context background();
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);

  // Cancelled, or its deadline has passed.
  bool done() const;
  // ErrCanceled, ErrDeadlineExceeded, or empty while not done.
  Error err() const;
  std::optional<TimePoint> deadline() const;
  // Fires on cancellation (not by the deadline alone).
  const Event& cancelled() const;

  // Waits until the context is done; true when it ended, false when
  // `until` came first.
  bool waitUntil(std::optional<TimePoint> until) const;
  bool waitFor(Duration d) const { return waitUntil(Clock::now() + d); }
  void wait() const { waitUntil(std::nullopt); }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static std::pair<Context, CancelFunc> derive(const Context& parent, std::optional<TimePoint> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace tessary
