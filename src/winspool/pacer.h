// The clock and the pauses of the printing work that waits: the job
// confirmation's polls and the USB status query's retries after an empty
// read. Replaceable so that tests run in milliseconds; the real one pauses
// by waiting on the caller's context, so a closed connection or the
// program's stop cuts a pause short. The real one keeps no state and
// serves any number of tasks at once.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace tessary::winspool {

class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual TimePoint now() = 0;
  // Waits d, or less when ctx ends first: then ctx's error.
  virtual Error pause(const Context& ctx, Duration d) = 0;
};

// The steady clock, and pauses that wait on the context.
Pacer& realPacer();

// t plus ms milliseconds, held to a span of about 30 years either way so
// that no time limit can overflow the clock.
TimePoint addMs(TimePoint t, std::int64_t ms);

}  // namespace tessary::winspool
