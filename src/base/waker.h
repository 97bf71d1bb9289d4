// The flag a Selector sleeps on: any task may set it, only the Selector's
// own task waits for it and clears it.
//
// Each system gets the cheapest sleep it has. On Windows that is an SRW lock
// with a condition variable: the threads library's condition variable is
// built on kernel semaphores (created on first use, so once per Selector),
// and under Wine every wait and every wake on those is a round trip to the
// wineserver, while SRW locks and condition variables stay inside the
// process.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"

namespace tessary {

class Waker {
 public:
  static std::shared_ptr<Waker> make();
  virtual ~Waker() = default;

  // Sets the flag and wakes the waiting task.
  virtual void notify() = 0;
  // Returns once the flag is set, or at `until`; clears the flag.
  virtual void wait(std::optional<TimePoint> until) = 0;
};

}  // namespace tessary
