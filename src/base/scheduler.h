// One task that runs short actions when they are due, in time order (in
// the order they were given when due together): timers that only close
// something or write a line later. The task starts with the first action
// and lives until the scheduler ends, so actions that come and go start no
// thread each time, and a scheduler never given one costs no thread.
//
// Threading: at, post and cancel may be called from any task, also from an
// action. Actions run one at a time on the scheduler's own task and must be
// short. An action is destroyed outside the scheduler's lock, whether it
// ran, was cancelled or was dropped, so what it holds may call back into
// the scheduler as it goes. Destroying the scheduler drops what is not yet
// due and joins its task after the action that is running, if any.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/timer_queue.h"

namespace tessary {

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs fn at `when` (at once when it has passed); an id for cancel. 0
  // when the scheduler's task is not running and cannot be started (no
  // thread or memory to be had) or the scheduler is ending: fn is not kept
  // then, and whoever gave it must do without the timer.
  std::uint64_t at(TimePoint when, std::function<void()> fn);
  std::uint64_t after(Duration d, std::function<void()> fn) { return at(Clock::now() + d, std::move(fn)); }
  // False when fn was not kept (see at).
  bool post(std::function<void()> fn) { return at(TimePoint::min(), std::move(fn)) != 0; }
  // Drops the action unless it has started.
  void cancel(std::uint64_t id);
  // Actions waiting, and whether its task runs (for tests).
  std::size_t waiting();
  bool running();

 private:
  void run();

  std::mutex m_;
  // A plain condition variable and flag, not a wait on a stop token: that
  // wait's stop callback, removed while a stop request runs it, waits on a
  // semaphore that the GCC 12 library for Windows can fail to wake, and the
  // scheduler's end then hangs.
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerQueue queue_;
  std::jthread task_;  // from the first action on
};

}  // namespace tessary
