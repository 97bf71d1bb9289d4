#include "base/context.h"

#include <algorithm>
#include <condition_variable>

#include "base/reactor.h"
#include "base/waker.h"

namespace tessary {

std::uint32_t msUntil(TimePoint when) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 0xFFFFFFFE));
}

std::uint64_t Watchable::watch(std::function<void()> cb) const {
  std::lock_guard lk(wm_);
  std::uint64_t id = ++nextId_;
  watchers_.emplace_back(id, std::make_shared<const std::function<void()>>(std::move(cb)));
  return id;
}

void Watchable::unwatch(std::uint64_t id) const {
  std::lock_guard lk(wm_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

Watchable::~Watchable() {
  std::unique_lock lk(wm_);
  idle_.wait(lk, [this] { return inFlight_ == 0; });
}

void Watchable::beginNotify() const {
  std::lock_guard lk(wm_);
  ++inFlight_;
}

void Watchable::finishNotify() const {
  // The watchers are called one at a time, each found again under wm_ and
  // called without it, so that a watcher may unwatch (itself or another)
  // without deadlocking, and so that nothing here allocates: a change that
  // nobody hears of because memory ran short would leave a task waiting
  // for good. Watchers added meanwhile wait for the next change.
  std::uint64_t after = 0;
  std::uint64_t last = 0;
  {
    std::lock_guard lk(wm_);
    last = nextId_;
  }
  for (;;) {
    std::shared_ptr<const std::function<void()>> cb;
    {
      std::lock_guard lk(wm_);
      // In id order: ids only grow and are appended.
      auto it = std::upper_bound(watchers_.begin(), watchers_.end(), after,
                                 [](std::uint64_t id, const auto& w) { return id < w.first; });
      if (it == watchers_.end() || it->first > last) break;
      after = it->first;
      cb = it->second;
    }
    (*cb)();
  }
  // Notified under the lock: once the destructor can take wm_, this call no
  // longer touches the object.
  std::lock_guard lk(wm_);
  if (--inFlight_ == 0) idle_.notify_all();
}

bool Event::fire() {
  {
    std::lock_guard lk(m_);
    if (fired_) return false;
    fired_ = true;
    beginNotify();
  }
  finishNotify();
  return true;
}

bool Event::fired() const {
  std::lock_guard lk(m_);
  return fired_;
}

bool Event::waitUntil(std::optional<TimePoint> until) const {
  Selector sel;
  sel.watch(*this);
  for (;;) {
    if (fired()) return true;
    if (until && Clock::now() >= *until) return false;
    sel.wait(until);
  }
}

Selector::Selector() : waker_(Waker::make()) {}

Selector::Selector(Reactor& reactor) : waker_(reactor.waker()), reactor_(&reactor) {}

Selector::~Selector() { clear(); }

void Selector::clear() {
  for (auto [w, id] : watches_) w->unwatch(id);
  watches_.clear();
  ctxDeadline_.reset();
}

void Selector::watch(const Watchable& w) {
  auto waker = waker_;
  watches_.emplace_back(&w, w.watch([waker] { waker->notify(); }));
}

void Selector::watch(const Context& ctx) {
  watch(ctx.cancelled());
  if (auto d = ctx.deadline()) ctxDeadline_ = ctxDeadline_ ? std::min(*ctxDeadline_, *d) : *d;
}

void Selector::wait(std::optional<TimePoint> until) {
  std::optional<TimePoint> when = until;
  if (ctxDeadline_) when = when ? std::min(*when, *ctxDeadline_) : *ctxDeadline_;
  if (reactor_) {
    reactor_->runOnce(when);
  } else {
    waker_->wait(when);
  }
}

struct Context::State {
  Event ev;
  std::mutex m;
  Error err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  std::uint64_t parentWatch = 0;

  void cancel(const Error& why) {
    {
      std::lock_guard lk(m);
      if (err) return;
      // A context whose deadline already passed stays "deadline exceeded".
      err = (deadline && Clock::now() >= *deadline) ? ErrDeadlineExceeded : why;
    }
    ev.fire();
  }

  ~State() {
    if (parent) parent->ev.unwatch(parentWatch);
  }
};

Context Context::background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, CancelFunc> Context::derive(const Context& parent, std::optional<TimePoint> deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  auto pd = parent.deadline();
  if (pd) deadline = deadline ? std::min(*deadline, *pd) : *pd;
  s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  s->parentWatch = parent.s_->ev.watch([weak, p = std::weak_ptr<State>(parent.s_)] {
    auto child = weak.lock();
    auto par = p.lock();
    if (child && par) child->cancel(Context(par).err());
  });
  // Watch first, then look: a cancel in between is not missed.
  if (parent.s_->ev.fired()) s->cancel(parent.err());
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->cancel(ErrCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  return derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, TimePoint deadline) {
  return derive(parent, deadline);
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

bool Context::done() const { return static_cast<bool>(err()); }

Error Context::err() const {
  std::lock_guard lk(s_->m);
  if (s_->err) return s_->err;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return {};
}

std::optional<TimePoint> Context::deadline() const { return s_->deadline; }

const Event& Context::cancelled() const { return s_->ev; }

bool Context::waitUntil(std::optional<TimePoint> until) const {
  Selector sel;
  sel.watch(*this);
  for (;;) {
    if (done()) return true;
    if (until && Clock::now() >= *until) return false;
    sel.wait(until);
  }
}

}  // namespace tessary
