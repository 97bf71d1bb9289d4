// Actions kept by when they are due, for a holder that runs them on a task
// of its own (the scheduler, the reactor): equal times in the order given.
//
// Not thread-safe: its holder locks it. What it hands back (an action
// cancelled or due) the holder destroys after letting go of its lock, so
// that what the action holds may call back into the holder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "base/context.h"

namespace tessary {

class TimerQueue {
 public:
  // Keeps fn, moved out of the caller's, and returns its id (never 0).
  // Throws std::bad_alloc when it cannot be kept; fn is then left whole
  // with the caller.
  std::uint64_t add(TimePoint when, std::function<void()>& fn) {
    const std::uint64_t id = nextId_ + 1;
    auto [it, added] = queue_.emplace(std::pair(when, id), std::move(fn));
    try {
      when_.emplace(id, when);
    } catch (...) {
      fn = std::move(it->second);
      queue_.erase(it);
      throw;
    }
    nextId_ = id;
    return id;
  }

  // The action given that id, taken out; empty when it is not kept.
  std::function<void()> cancel(std::uint64_t id) {
    auto at = when_.find(id);
    if (at == when_.end()) return {};
    auto it = queue_.find(std::pair(at->second, id));
    std::function<void()> fn = std::move(it->second);
    queue_.erase(it);
    when_.erase(at);
    return fn;
  }

  // When the first action is due.
  std::optional<TimePoint> first() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.first;
  }

  // The first action, taken out, if it is due at `now`; else empty.
  std::function<void()> takeDue(TimePoint now) {
    if (queue_.empty() || queue_.begin()->first.first > now) return {};
    auto it = queue_.begin();
    std::function<void()> fn = std::move(it->second);
    when_.erase(it->first.second);
    queue_.erase(it);
    return fn;
  }

  std::size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }

 private:
  // Keyed by time, then by id, which grows.
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> queue_;
  std::map<std::uint64_t, TimePoint> when_;
  std::uint64_t nextId_ = 0;
};

}  // namespace tessary
