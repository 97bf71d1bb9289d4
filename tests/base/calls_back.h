// What an action or a piece of work holds, in tests of a holder (the
// scheduler, the printing pool, the reactor's timers) that must destroy it
// outside its own lock: its destruction calls back into the holder, which
// would deadlock under that lock. A copy calls back too; a moved-from one
// does not.
#pragma once

#include <functional>
#include <utility>

namespace tessary::testing {

class CallsBack {
 public:
  explicit CallsBack(std::function<void()> onDestroy) : fn_(std::move(onDestroy)) {}
  CallsBack(const CallsBack&) = default;
  CallsBack(CallsBack&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  CallsBack& operator=(const CallsBack&) = delete;
  CallsBack& operator=(CallsBack&&) = delete;
  ~CallsBack() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace tessary::testing
