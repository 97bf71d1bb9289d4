// Print-job confirmation: watching a printer's queue until the jobs
// submitted since a moment have left it, and cancelling them when the
// printer reports a fault or the time limit runs out. A plain function over
// a Spooler and a Pacer; it blocks the calling task while it polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "winspool/printing.h"
#include "winspool/spooler.h"

namespace tessary::winspool {

// The clock and the pause between polls, replaceable so that tests run in
// milliseconds. Used by one task at a time.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual TimePoint now() = 0;
  virtual void pause(Duration d) = 0;
};

// The steady clock and a plain sleep.
Pacer& realPacer();

struct ConfirmSettings {
  Duration pause = std::chrono::milliseconds(300);
};

// A job counts when it was submitted no earlier than this much before the
// moment the caller gives.
inline constexpr std::int64_t kCutOffMarginMs = 2000;
// Jobs looked at per poll, from the head of the queue.
inline constexpr std::uint32_t kMaxJobs = 100;

// "printed" once no job submitted since sinceUnixMs (less the margin) is
// left; "cancelled", after deleting them, when the printer reports a fault
// or timeoutMs has passed; "unverified" when the printer cannot be opened,
// the queue could not be listed up to the time limit, or a job could not
// be deleted (so it may still print). An error only for a name that cannot
// reach the spooler ("invalid argument").
Expected<ConfirmResult> ConfirmPrintJob(Spooler& spooler, Pacer& pacer, std::string_view printerName,
                                        std::int64_t sinceUnixMs, std::int64_t timeoutMs,
                                        const ConfirmSettings& settings = {});

// A SYSTEMTIME read as UTC, in milliseconds since the Unix epoch. Fields out
// of range carry over (month 13 is January of the next year, day 0 the last
// day of the month before); the day of the week is ignored.
std::int64_t unixMs(const SystemTime& t);

// t plus ms milliseconds, held to a span of about 30 years either way so
// that no time limit can overflow the clock.
TimePoint addMs(TimePoint t, std::int64_t ms);

}  // namespace tessary::winspool
