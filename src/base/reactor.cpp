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
  struct Depth {
    int& depth;
    ~Depth() { --depth; }
  } depth{++depth_};
  // Messages last: a handler that runs the loop itself then finds nothing
  // of this round's still waiting to be served behind it.
  const bool messages = windowMessages_ && depth_ == 1;
  waitRound(until, messages);
  runDueTimers();
  if (messages) dispatchMessages();
}

std::uint64_t Reactor::at(TimePoint when, std::function<void()> fn) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(timerM_);
    id = timers_.add(when, fn);
  }
  // fn, when it was not kept, is destroyed on the way out, past the lock.
  waker_->notify();
  return id;
}

void Reactor::cancel(std::uint64_t timer) {
  std::function<void()> dropped;
  std::lock_guard lk(timerM_);
  dropped = timers_.cancel(timer);
  // `dropped` goes after the lock: it is declared before the guard.
}

std::size_t Reactor::timersWaiting() const {
  std::lock_guard lk(timerM_);
  return timers_.size();
}

std::optional<TimePoint> Reactor::firstTimer() const {
  std::lock_guard lk(timerM_);
  return timers_.first();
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
      fn = timers_.takeDue(now);
    }
    if (!fn) return;
    fn();
  }
}

bool Reactor::runPosted(std::uint64_t round) {
  // Taken one at a time from the front, so that a round run from inside
  // one of them carries on in the order posted; only as many as were there
  // when this began, so that work posting work cannot hold the round.
  std::size_t n = 0;
  {
    std::lock_guard lk(postM_);
    n = posted_.size();
  }
  for (; n > 0; --n) {
    std::function<void()> fn;
    {
      std::lock_guard lk(postM_);
      if (posted_.empty()) break;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
  return rounds_ == round;
}

Expected<std::uint64_t> Reactor::add(ReactorHandle h, std::function<void()> callback) {
  if (entries_.size() >= maxHandles()) {
    return fail(Error::make("a task cannot wait on more than " + std::to_string(maxHandles()) + " handles"));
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
