// Work that may outlive the wait of the one who asked for it.
//
// The work runs on a bounded pool of tasks that belongs to a Tasks rather
// than to its caller. The caller may stop waiting (its connection closed,
// the program stops) while the work goes on, and the work still has an
// owner that joins it. A call into the system that never returns (a
// spooler call stuck in a printer driver) then holds only its own task:
// while every task is held so, more work waits in the queue, and the
// program's end waits for the work only as long as it chooses (waitIdle)
// and may end the process with it still running.
//
// A task is started only when no idle one can take the work and fewer than
// TasksOptions::maxTasks run, so work given one piece after another runs on
// the same task; a task idle for TasksOptions::idleTimeout ends.
//
// Threading: start, submit, withdraw, running and waitIdle may be called
// from any task. Destroying a Tasks carries out what is queued and joins
// every task, so the work must be able to end by then; the work must not
// throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"

namespace tessary {

// Given to work withdrawn from the queue before it began: it will never
// run, so whoever waited for it may say that it was not carried out.
inline const Error ErrNotBegun = Error::make("not begun");

struct TasksOptions {
  std::size_t maxTasks = 4;
  Duration idleTimeout = std::chrono::seconds(10);
};

class Tasks {
 public:
  explicit Tasks(TasksOptions options = {});
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Queues fn for a task; an error when no task runs and none can be
  // started, or memory for the work cannot be had (nothing runs then).
  // Work queued while tasks run but no new one can start waits for one of
  // them.
  Error start(std::function<void()> fn);
  // The same, with `then` run on the task right after `work`, once that
  // task already counts as free for the next piece of work (a caller woken
  // by `then` that gives more finds it idle, not busy); an id for withdraw.
  Expected<std::uint64_t> submit(std::function<void()> work, std::function<void()> then = {});
  // Takes the work out of the queue unless a task has begun it; true when
  // it was taken out (it will never run).
  bool withdraw(std::uint64_t id);
  // Work queued or running, not yet ended.
  std::size_t running() const;
  // Tasks the pool holds (for tests).
  std::size_t tasks() const;
  // Waits until no work is queued or running, or `until` passes; true when
  // none is.
  bool waitIdle(std::optional<TimePoint> until) const;

 private:
  struct Work {
    std::uint64_t id = 0;
    std::function<void()> work;
    std::function<void()> then;
  };
  void serve(std::uint64_t self);

  const TasksOptions options_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::deque<Work> queue_;
  std::map<std::uint64_t, std::jthread> tasks_;
  // Tasks that have ended, not yet joined; joined by the next submit or
  // the destructor.
  std::vector<std::uint64_t> ended_;
  // Tasks inside a piece of work.
  std::size_t busy_ = 0;
  // Work queued or running.
  std::size_t pending_ = 0;
  std::uint64_t nextTask_ = 0;
  std::uint64_t nextWork_ = 0;
  bool stopping_ = false;
};

// Runs fn on one of `tasks` and waits for its result while ctx lasts. When
// ctx ends first and fn has begun, the result is the context's error and fn
// goes on by itself, so everything it uses must be its own (captured by
// value) or outlive `tasks`; when fn had not begun it is taken out of the
// queue and the result is ErrNotBegun (it will never run). Short of memory
// or tasks before fn was queued, the result says so; once it has been
// queued, only std::bad_alloc from the wait can escape.
template <class T>
Expected<T> runWhile(Tasks& tasks, const Context& ctx, std::function<T()> fn) {
  std::shared_ptr<Slot<T>> out;
  std::uint64_t id = 0;
  try {
    out = std::make_shared<Slot<T>>();
    auto result = std::make_shared<std::optional<T>>();
    auto queued = tasks.submit([result, fn = std::move(fn)] { result->emplace(fn()); },
                               [out, result] { out->tryPut(std::move(**result)); });
    if (!queued) return fail(std::move(queued.error()));
    id = *queued;
  } catch (const std::bad_alloc&) {
    // Nothing was queued: the work has not begun.
    return fail(Error::make("cannot start a task: out of memory"));
  }
  Expected<T> got = out->take(ctx);
  if (!got && tasks.withdraw(id)) {
    return fail(Error::wrapAs("not begun before the wait ended (" + got.error().text() + ")", ErrNotBegun));
  }
  return got;
}

}  // namespace tessary
