// One-slot queues for handing values between tasks.
//
// A Slot holds at most one value. Writers never block: `tryPut` drops the
// new value when the slot is full (a pending restart request stays the one
// request), `putNewest` replaces an unread value (the status snapshot). A
// slot that receives at most one value (an exit report, a call's reply) can
// use either. Readers take without waiting, or wait with a Context; a
// Selector can watch a slot beside other sources. A slot may be destroyed
// as soon as its value has been taken, also while its writer is still
// waking watchers: destruction waits for that.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace tessary {

template <class T>
class Slot : public Watchable {
 public:
  // Puts v when the slot is empty; false, dropping v, when it is full.
  bool tryPut(T v) {
    {
      std::lock_guard lk(m_);
      if (v_) return false;
      v_.emplace(std::move(v));
      beginNotify();
    }
    finishNotify();
    return true;
  }

  // Puts v, discarding whatever unread value the slot holds.
  void putNewest(T v) {
    {
      std::lock_guard lk(m_);
      v_.emplace(std::move(v));
      beginNotify();
    }
    finishNotify();
  }

  std::optional<T> tryTake() {
    std::lock_guard lk(m_);
    std::optional<T> out = std::move(v_);
    v_.reset();
    return out;
  }

  bool empty() const {
    std::lock_guard lk(m_);
    return !v_.has_value();
  }

  // Waits for a value; the context's error when it ends first.
  Expected<T> take(const Context& ctx) {
    Selector sel;
    sel.watch(*this);
    sel.watch(ctx);
    for (;;) {
      if (auto v = tryTake()) return std::move(*v);
      if (auto e = ctx.err()) return fail(e);
      sel.wait();
    }
  }

  // Waits for a value without limit.
  T take() {
    Selector sel;
    sel.watch(*this);
    for (;;) {
      if (auto v = tryTake()) return std::move(*v);
      sel.wait();
    }
  }

 private:
  mutable std::mutex m_;
  std::optional<T> v_;
};

}  // namespace tessary
