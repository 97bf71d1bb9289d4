// The one place a task waits: for a wake-up from another task, for work
// posted to it, for any of the system handles registered with it, or for a
// deadline.
//
// A loop that owns processes, pipes and timers waits through its reactor
// rather than leaving a task per thing to wait for. The reactor calls the
// callback of each handle that is signalled (on Windows: a waitable handle
// such as an event, a process or a waitable timer; elsewhere: a file
// descriptor that is readable), on the reactor's own task, inside
// runOnce(). A handle that stays signalled is served on every round until
// it is removed, so a callback removes its handle, or resets it, once it
// has nothing more to say.
//
// notify() and post() may be called from any task; everything else only
// from the reactor's own task (or before any task runs it). A Selector
// built on a reactor (Selector(Reactor&)) waits through runOnce(), so that
// a loop waiting for its Slots and Contexts also serves the reactor's
// handles meanwhile.
//
// runOnce may be called again from inside one of the things it runs (a
// posted function, a timer, a handle's callback, a window message): the
// inner round serves what is due then, and the outer round, once the inner
// one has returned, serves nothing more of what its own wait had found
// (the inner round saw it fresh), so nothing is served twice or stale.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer_queue.h"

namespace tessary {

class Waker;

#ifdef _WIN32
using ReactorHandle = void*;
#else
using ReactorHandle = int;
#endif

struct ReactorOptions {
  // Windows only: the reactor also serves the window messages of the task
  // that runs it, so that a thread with windows can wait in it alone. Its
  // outermost round dispatches the messages queued for the thread, after
  // everything else the round serves; a round run from inside one of them
  // (a message's handler that waits for the loop) leaves further messages
  // queued, so that messages never nest inside messages. Elsewhere make
  // fails with it.
  bool windowMessages = false;
};

class Reactor {
 public:
  // WaitForMultipleObjects waits on at most 64 handles, one of which is
  // the reactor's own wake-up event; a wait that also wakes for window
  // messages takes one fewer.
  static constexpr std::size_t kMaxHandles = 63;
  static constexpr std::size_t kMaxHandlesWithMessages = kMaxHandles - 1;

  static Expected<std::unique_ptr<Reactor>> make(ReactorOptions options = {});
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Any task: makes the running (or the next) runOnce return.
  void notify();
  // Any task: runs fn on the reactor's task, in the order posted, during
  // the next runOnce. Work still queued when the reactor goes is dropped
  // unrun.
  void post(std::function<void()> fn);

  // Waits until notified, until a registered handle is signalled, until
  // the first timer is due, or until `until` (none: no limit); then runs
  // posted work, the callbacks of the handles signalled and the timers due. Returns after one round; callers re-check their
  // conditions.
  void runOnce(std::optional<TimePoint> until);

  // Registers a handle (the caller keeps owning it; it must stay open until
  // removed, and be registered at most once: a system wait takes neither a
  // closed handle nor two copies of one). Fails once maxHandles() are
  // registered.
  Expected<std::uint64_t> add(ReactorHandle h, std::function<void()> callback);
  // Unregisters; unknown ids are ignored. May be called from any callback,
  // also the handle's own: a removed handle's callback is not called again.
  void remove(std::uint64_t id);

  // Any task: runs fn on the reactor's task, during the first round at or
  // after `when`; timers due together run in the order given. An id for
  // cancel, never 0. Timers not yet run when the reactor goes are dropped
  // unrun. Throws std::bad_alloc when memory for it cannot be had.
  std::uint64_t at(TimePoint when, std::function<void()> fn);
  // Any task: drops the timer unless it has started; unknown ids are
  // ignored. What it held is destroyed outside the reactor's lock, so that
  // it may set or cancel timers itself.
  void cancel(std::uint64_t timer);
  // Timers not yet run.
  std::size_t timersWaiting() const;

  // How many handles it can wait on: kMaxHandles, or
  // kMaxHandlesWithMessages when it serves window messages.
  std::size_t maxHandles() const { return windowMessages_ ? kMaxHandlesWithMessages : kMaxHandles; }

  // What a Selector on this reactor notifies; it may outlive the reactor.
  const std::shared_ptr<Waker>& waker() const { return waker_; }

 private:
  struct Entry {
    std::uint64_t id;
    ReactorHandle handle;
    std::shared_ptr<std::function<void()>> callback;
  };
  Reactor(std::shared_ptr<Waker> waker, bool windowMessages)
      : waker_(std::move(waker)), windowMessages_(windowMessages) {}
  // One wait of the system's and the callbacks of what it found: until
  // notified, a handle signalled, a window message (when `messages`) or
  // `until`.
  void waitRound(std::optional<TimePoint> until, bool messages);
  // Runs what was posted before it began, in order; false when a round
  // was run from inside it, which leaves this round nothing more to serve.
  bool runPosted(std::uint64_t round);
  // Dispatches the window messages queued for this thread.
  void dispatchMessages();
  std::optional<TimePoint> firstTimer() const;
  void runDueTimers();
  bool registered(std::uint64_t id) const;
  void call(std::uint64_t id);

  std::shared_ptr<Waker> waker_;
  const bool windowMessages_;
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 0;
  // Rounds begun, and how many run now (one inside another).
  std::uint64_t rounds_ = 0;
  int depth_ = 0;
  std::mutex postM_;
  std::deque<std::function<void()>> posted_;
  mutable std::mutex timerM_;
  TimerQueue timers_;
};

}  // namespace tessary
