#include "base/scheduler.h"

namespace tessary {

Scheduler::Scheduler() : task_([this] { run(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  task_.join();
}

std::uint64_t Scheduler::at(TimePoint when, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lk(m_);
    id = ++nextId_;
    queue_.emplace(std::pair(when, id), std::move(fn));
    when_.emplace(id, when);
  }
  cv_.notify_all();
  return id;
}

void Scheduler::cancel(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = when_.find(id);
  if (it == when_.end()) return;
  queue_.erase(std::pair(it->second, id));
  when_.erase(it);
}

std::size_t Scheduler::waiting() {
  std::lock_guard lk(m_);
  return queue_.size();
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
    lk.lock();
  }
}

}  // namespace tessary
