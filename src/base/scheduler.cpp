#include "base/scheduler.h"

#include <system_error>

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
}

std::uint64_t Scheduler::at(TimePoint when, std::function<void()> fn) {
  std::uint64_t id;
  std::jthread ended;
  {
    std::lock_guard lk(m_);
    id = ++nextId_;
    queue_.emplace(std::pair(when, id), std::move(fn));
    when_.emplace(id, when);
    if (!running_ && !stopping_) {
      // A task that found nothing left has ended, or is just about to (it
      // needs the lock no more): a new one starts, and the old one is
      // joined below, outside the lock.
      ended = std::move(task_);
      try {
        task_ = std::jthread([this] { run(); });
        running_ = true;
      } catch (const std::system_error&) {
        // The action waits; the next one given tries again to start a task.
      }
    }
  }
  cv_.notify_all();
  if (ended.joinable()) ended.join();
  return id;
}

void Scheduler::cancel(std::uint64_t id) {
  {
    std::lock_guard lk(m_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    queue_.erase(std::pair(it->second, id));
    when_.erase(it);
  }
  // A task waiting for nothing else may end now.
  cv_.notify_all();
}

std::size_t Scheduler::waiting() {
  std::lock_guard lk(m_);
  return queue_.size();
}

bool Scheduler::running() {
  std::lock_guard lk(m_);
  return running_;
}

void Scheduler::run() {
  std::unique_lock lk(m_);
  while (!stopping_ && !queue_.empty()) {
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
    lk.lock();
  }
  running_ = false;
}

}  // namespace tessary
