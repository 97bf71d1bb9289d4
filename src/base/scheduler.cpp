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
    decltype(queue_) left;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) break;
      left.swap(queue_);
      when_.clear();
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
      auto [it, inserted] = queue_.emplace(std::pair(when, nextId_ + 1), std::move(fn));
      try {
        when_.emplace(nextId_ + 1, when);
      } catch (const std::bad_alloc&) {
        fn = std::move(it->second);
        queue_.erase(it);
        return 0;
      }
    } catch (const std::bad_alloc&) {
      return 0;
    }
    id = ++nextId_;
  }
  // fn, when it was not kept, is destroyed on the way out, past the lock.
  cv_.notify_all();
  return id;
}

void Scheduler::cancel(std::uint64_t id) {
  std::function<void()> dropped;
  {
    std::lock_guard lk(m_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    auto entry = queue_.find(std::pair(it->second, id));
    dropped = std::move(entry->second);
    queue_.erase(entry);
    when_.erase(it);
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
    auto first = queue_.begin();
    // Copied: a cancel may free the entry while this waits.
    const auto due = first->first;
    if (Clock::now() < due.first) {
      cv_.wait_until(lk, due.first,
                     [this, due] { return stopping_ || queue_.empty() || queue_.begin()->first < due; });
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    queue_.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the lock is taken again
    lk.lock();
  }
}

}  // namespace tessary
