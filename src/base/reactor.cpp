#include "base/reactor.h"

#include <algorithm>

#include "base/waker.h"

namespace tessary {

void Reactor::notify() { waker_->notify(); }

void Reactor::post(std::function<void()> fn) {
  {
    std::lock_guard lk(postM_);
    posted_.push_back(std::move(fn));
  }
  waker_->notify();
}

void Reactor::runOnce(std::optional<TimePoint> until) {
  if (auto t = firstTimer(); t && (!until || *t < *until)) until = t;
  waitRound(until);
  runDueTimers();
}

std::uint64_t Reactor::at(TimePoint when, std::function<void()> fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(timerM_);
    id = ++nextTimer_;
    auto [it, added] = timers_.emplace(std::pair{when, id}, std::move(fn));
    try {
      timerAt_.emplace(id, when);
    } catch (...) {
      // Either both or neither: fn goes back out with the entry, and is
      // destroyed outside the lock.
      fn = std::move(it->second);
      timers_.erase(it);
      throw;
    }
  }
  waker_->notify();
  return id;
}

void Reactor::cancel(std::uint64_t timer) {
  std::function<void()> dropped;
  std::lock_guard lk(timerM_);
  auto at = timerAt_.find(timer);
  if (at == timerAt_.end()) return;
  auto it = timers_.find({at->second, timer});
  dropped = std::move(it->second);
  timers_.erase(it);
  timerAt_.erase(at);
  // `dropped` goes after the lock: it is declared before the guard.
}

std::size_t Reactor::timersWaiting() const {
  std::lock_guard lk(timerM_);
  return timers_.size();
}

std::optional<TimePoint> Reactor::firstTimer() const {
  std::lock_guard lk(timerM_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void Reactor::runDueTimers() {
  // Only those due when the round began: a timer that one of them sets
  // waits for the next round, so that timers setting timers cannot hold
  // the round.
  const TimePoint now = Clock::now();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(timerM_);
      if (timers_.empty() || timers_.begin()->first.first > now) return;
      auto it = timers_.begin();
      fn = std::move(it->second);
      timerAt_.erase(it->first.second);
      timers_.erase(it);
    }
    fn();
  }
}

void Reactor::runPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lk(postM_);
    work.swap(posted_);
  }
  for (auto& fn : work) fn();
}

Expected<std::uint64_t> Reactor::add(ReactorHandle h, std::function<void()> callback) {
  if (entries_.size() >= kMaxHandles) {
    return fail(Error::make("a task cannot wait on more than " + std::to_string(kMaxHandles) + " handles"));
  }
  std::uint64_t id = ++nextId_;
  entries_.push_back({id, h, std::make_shared<std::function<void()>>(std::move(callback))});
  return id;
}

void Reactor::remove(std::uint64_t id) {
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

bool Reactor::registered(std::uint64_t id) const {
  return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
}

void Reactor::call(std::uint64_t id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  // Held here, so that the callback may remove its own entry.
  auto cb = it->callback;
  (*cb)();
}

}  // namespace tessary
