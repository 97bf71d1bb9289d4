#include "base/scheduler.h"

#include <new>
#include <system_error>

#include "base/threads.h"

namespace tessary {

Scheduler::~Scheduler() {
  std::jthread task;
  {
    std::lock_guard lk(m_);
    stopping_ = true;
    task = std::move(task_);
  }
  cv_.notify_all();
  if (task.joinable()) task.join();
  // What was not due is dropped outside the lock; an action's capture that
  // gives or cancels another as it goes finds the scheduler ending.
  for (;;) {
    TimerQueue left;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) break;
      std::swap(left, queue_);
    }
  }
}

std::uint64_t Scheduler::at(TimePoint when, std::function<void()> fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(m_);
    if (stopping_) return 0;
    if (!task_.joinable()) {
      try {
        task_ = startThread([this] { run(); });
      } catch (const std::system_error&) {
        return 0;
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
    try {
      id = queue_.add(when, fn);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  // fn, when it was not kept, is destroyed on the way out, past the lock.
  cv_.notify_all();
  return id;
}

void Scheduler::cancel(std::uint64_t id) {
  std::function<void()> dropped;
  {
    std::lock_guard lk(m_);
    dropped = queue_.cancel(id);
    if (!dropped) return;
  }
  // The task may be waiting for the one just dropped.
  cv_.notify_all();
}

std::size_t Scheduler::waiting() {
  std::lock_guard lk(m_);
  return queue_.size();
}

bool Scheduler::running() {
  std::lock_guard lk(m_);
  return task_.joinable() && !stopping_;
}

void Scheduler::run() {
  std::unique_lock lk(m_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      continue;
    }
    // Copied: a cancel may take the first away while this waits.
    const TimePoint due = *queue_.first();
    if (Clock::now() < due) {
      cv_.wait_until(lk, due, [this, due] { return stopping_ || queue_.empty() || *queue_.first() < due; });
      continue;
    }
    std::function<void()> fn = queue_.takeDue(due);
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the lock is taken again
    lk.lock();
  }
}

}  // namespace tessary
