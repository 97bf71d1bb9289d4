// Daily log files: a Writer that appends to one file per calendar day,
// "<Prefix>-YYYY-MM-DD.log" in Dir. The file is opened at the first write
// of a day (nothing touches the disk before that), and each opening deletes
// the oldest files of the same prefix beyond Keep.
//
// What cannot be written is never silently gone. A write the file cannot
// take (the disk is full, another program holds the file without sharing,
// the folder is gone or read-only) is dropped and counted; the file is
// tried again RetryEvery later, at the first write after that (writes in
// between are dropped without trying), and the first note the file can
// take says how much was lost, between when and when, and why. A file
// deleted while in use is noticed at the next write and made again, so no
// line goes into a file that no longer exists. A day's file holds at most
// Limit bytes: the write that would pass it gets one note instead, saying
// that the rest of the day is dropped, and the next day's file begins with
// how much was. Notes are entries of their own, stamped like the logger's,
// always on a line of their own even when the last write ended mid-line.
//
// Pruning deletes plain files only, and never through a link: entries that
// are folders, symbolic links, junctions or other reparse points are
// neither deleted nor counted, even when named like a log, and a log
// folder that is itself a link or junction is not pruned at all. Files
// dated after the current day (a clock once set wrong) are neither counted
// nor deleted: the files kept are the newest up to the current day.
//
// Threading: set the public fields before the first write; after that
// write, close and problem may be called from any thread. One lock covers
// opening, pruning and writing, so a write always lands whole in one file.
// Separate Daily values or processes on the same files are not coordinated;
// each appends at the end of the file and each prunes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "logs/clock.h"
#include "logs/file.h"

namespace tessary::logs {

// A write dropped because the day's file has reached its limit.
inline const Error ErrDayLimit = Error::make("the day's log file has reached its limit");

// How the notes count what was lost: bytes of a stream cut anywhere (the
// agent's output), or whole entries, one per write (the logger's lines).
enum class Counting { bytes, lines };

class Daily final : public Writer {
 public:
  std::string Dir;
  std::string Prefix;
  // Files of this prefix to keep; 0 or less keeps all.
  int Keep = 0;
  // Absent: the system clock in local time.
  LocalClock Now;
  // The most one day's file may hold, in bytes; 0: no limit.
  std::uint64_t Limit = 0;
  // After a failure, how long until the file is tried again.
  Duration RetryEvery = std::chrono::seconds(1);
  // The clock RetryEvery is measured on; absent: the steady clock.
  std::function<TimePoint()> Tick;
  // What the notes call the file's contents ("the agent's output"), and
  // how they count it.
  std::string What = "this log";
  Counting Counts = Counting::lines;

  Daily() = default;
  Daily(std::string dir, std::string prefix, int keep, LocalClock now = {})
      : Dir(std::move(dir)), Prefix(std::move(prefix)), Keep(keep), Now(std::move(now)) {}

  // Appends `data` to the current day's file in one write call. When the
  // file cannot take it nothing of it is written, the loss is counted and
  // the error returned; past the day's limit the error is ErrDayLimit.
  Expected<std::size_t> write(std::string_view data) override;
  // Closes the current file, if any; the next write opens it again. What
  // could not be written and is not yet told is told first, if the file
  // can take it now.
  Error close();
  // Why the file cannot be written, while it cannot; empty once it could
  // be written again (or never failed).
  std::string problem() const;

 private:
  // What was dropped, and when.
  struct Dropped {
    std::uint64_t bytes = 0;
    std::uint64_t writes = 0;
    LocalTime first{}, last{};
    std::string why;
    explicit operator bool() const { return writes > 0; }
    void add(std::size_t n, const LocalTime& t);
  };

  Error open(const std::string& date);
  // Writes one note of ours on a line of its own; false when it failed
  // (and then counted as the failure it is).
  bool note(const LocalTime& now, const std::string& message);
  // The file cannot take `lost` bytes of one write: counted, and broke.
  void failed(const Error& why, std::size_t lost, const LocalTime& now);
  // The file is closed and put off until RetryEvery from now.
  void broke(const Error& why);
  void setProblem(std::string text);
  std::string amount(const Dropped& d) const;
  std::string lossNote(const LocalTime& now) const;
  TimePoint tick() const { return Tick ? Tick() : Clock::now(); }
  void prune();
  std::string fileName(std::string_view date) const;

  std::mutex mu_;
  std::string day_;
  LogFile f_;
  // Bytes in the open file, and whether its last one ended a line.
  std::uint64_t size_ = 0;
  bool atLineStart_ = true;
  // The limit's note is in the day's file.
  bool limitNoted_ = false;
  // What could not be written since the last success; the last error and
  // when the file may be tried again, while failing.
  Dropped lost_;
  Error lastErr_;
  TimePoint retryAt_{};
  // Dropped past the limit: the open day's, and a previous day's still
  // to be told.
  Dropped overLimit_;
  std::string overLimitDay_;
  Dropped carried_;
  std::string carriedDay_;

  mutable std::mutex problemMu_;
  std::string problem_;
};

// True when `name` is `prefix` followed by "-????-??-??.log", each ? being
// one character other than a path separator.
bool isDailyName(std::string_view name, std::string_view prefix);

// "3.2 MiB", "12 KiB", "800 bytes": an amount of bytes for a person.
std::string byteAmount(std::uint64_t bytes);

}  // namespace tessary::logs
