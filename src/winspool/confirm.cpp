#include "winspool/confirm.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tessary::winspool {

namespace {

// Printer status bits that make waiting pointless, in the order they are
// tested.
struct Fault {
  std::uint32_t bit;
  std::string_view reason;
};
constexpr Fault kFaults[] = {
    {0x80, "Printer is offline"},                // PRINTER_STATUS_OFFLINE
    {0x10, "Printer reports: PaperOut"},         // PRINTER_STATUS_PAPER_OUT
    {0x400000, "Printer reports: DoorOpen"},     // PRINTER_STATUS_DOOR_OPEN
    {0x2, "Printer reports: Error"},             // PRINTER_STATUS_ERROR
};

// A job arriving between the sizing call and the read makes the buffer too
// small; the sizing is repeated this often before the poll counts as failed.
constexpr int kSizingAttempts = 4;

class SteadyPacer final : public Pacer {
 public:
  TimePoint now() override { return Clock::now(); }
  void pause(Duration d) override { std::this_thread::sleep_for(d); }
};

ConfirmResult result(std::string_view status, std::string reason) {
  return ConfirmResult{std::string(status), std::move(reason)};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar
// (m in 1..12, d from 1).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  std::int64_t era = floorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The first jobs of the queue, or why they could not be listed. Only a
// sizing call that succeeds with nothing to read means an empty queue: a
// failure must not read as "no jobs left", or a receipt still waiting would
// be reported printed.
Expected<std::vector<JobInfo1>> listJobs(Spooler& spooler, PrinterHandle h) {
  SpoolResult r;
  for (int attempt = 0; attempt < kSizingAttempts; ++attempt) {
    std::uint32_t needed = 0;
    std::uint32_t returned = 0;
    r = spooler.EnumJobs(h, 0, kMaxJobs, 1, nullptr, 0, &needed, &returned);
    if (needed == 0) {
      if (r.ok()) return std::vector<JobInfo1>{};
      return fail(r.error());
    }
    std::vector<std::byte> buf(needed);
    r = spooler.EnumJobs(h, 0, kMaxJobs, 1, buf.data(), needed, &needed, &returned);
    if (r.ok()) {
      std::vector<JobInfo1> jobs(recordCount(buf.size(), sizeof(JobInfo1), returned, kMaxJobs));
      for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = recordAt<JobInfo1>(buf, i);
      return jobs;
    }
    if (r.unbound || r.lastError != kErrorInsufficientBuffer) break;
  }
  return fail(r.error());
}

// The reason of the first fault bit the printer reports; empty when it
// reports none or its state cannot be read.
std::string printerFault(Spooler& spooler, PrinterHandle h) {
  std::uint32_t needed = 0;
  spooler.GetPrinter(h, 2, nullptr, 0, &needed);
  if (needed < sizeof(PrinterInfo2)) return {};
  std::vector<std::byte> buf(needed);
  if (!spooler.GetPrinter(h, 2, buf.data(), needed, &needed).ok()) return {};
  std::uint32_t status = recordAt<PrinterInfo2>(buf, 0).Status;
  for (const Fault& f : kFaults) {
    if (status & f.bit) return std::string(f.reason);
  }
  return {};
}

// Deletes the jobs in queue order. A job that cannot be deleted may still
// print, and the agent's retry would print it twice, so then the outcome
// is "unverified" and says which jobs stayed.
ConfirmResult cancelJobs(Spooler& spooler, PrinterHandle h, const std::vector<JobInfo1>& jobs, std::string reason) {
  std::string failures;
  for (const JobInfo1& job : jobs) {
    SpoolResult r = spooler.SetJob(h, job.JobId, 0, nullptr, kJobControlDelete);
    if (!r.ok()) failures += "; job " + std::to_string(job.JobId) + " could not be cancelled: " + r.error().text();
  }
  if (failures.empty()) return result(ConfirmCancelled, std::move(reason));
  return result(ConfirmUnverified, reason + failures);
}

std::int64_t minusMargin(std::int64_t sinceUnixMs) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  return sinceUnixMs < lowest + kCutOffMarginMs ? lowest : sinceUnixMs - kCutOffMarginMs;
}

}  // namespace

Pacer& realPacer() {
  static SteadyPacer pacer;
  return pacer;
}

std::int64_t unixMs(const SystemTime& t) {
  std::int64_t month0 = static_cast<std::int64_t>(t.wMonth) - 1;
  std::int64_t year = t.wYear + floorDiv(month0, 12);
  month0 -= floorDiv(month0, 12) * 12;
  std::int64_t days = daysFromCivil(year, month0 + 1, 1) + t.wDay - 1;
  return (((days * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
}

TimePoint addMs(TimePoint t, std::int64_t ms) {
  constexpr std::int64_t kLimit = 1'000'000'000'000;  // about 31 years
  return t + std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit));
}

Expected<ConfirmResult> ConfirmPrintJob(Spooler& spooler, Pacer& pacer, std::string_view printerName,
                                        std::int64_t sinceUnixMs, std::int64_t timeoutMs,
                                        const ConfirmSettings& settings) {
  auto name = toUtf16(printerName);
  if (!name) return fail(name.error());
  if (printerName.empty()) return result(ConfirmUnverified, "Cannot query printer: " + ErrNoPrinterName.text());

  PrinterHandle h = 0;
  if (SpoolResult r = spooler.OpenPrinter(name->c_str(), &h); !r.ok()) {
    return result(ConfirmUnverified, "Cannot query printer: " + r.error().text());
  }
  OpenedPrinter printer(spooler, h);

  const std::int64_t cutOff = minusMargin(sinceUnixMs);
  const TimePoint deadline = addMs(pacer.now(), timeoutMs);
  for (;;) {
    auto jobs = listJobs(spooler, h);
    if (jobs) {
      std::vector<JobInfo1> matching;
      std::copy_if(jobs->begin(), jobs->end(), std::back_inserter(matching),
                   [&](const JobInfo1& j) { return unixMs(j.Submitted) >= cutOff; });
      if (matching.empty()) return result(ConfirmPrinted, "");
      std::string reason = printerFault(spooler, h);
      if (reason.empty() && pacer.now() > deadline) {
        reason = "Job still queued after " + std::to_string(timeoutMs / 1000) + "s";
      }
      if (!reason.empty()) return cancelJobs(spooler, h, matching, std::move(reason));
    } else if (pacer.now() > deadline) {
      // Nothing is deleted: what is queued is not known.
      return result(ConfirmUnverified, "Cannot list print jobs: " + jobs.error().text());
    }
    pacer.pause(settings.pause);
  }
}

}  // namespace tessary::winspool
