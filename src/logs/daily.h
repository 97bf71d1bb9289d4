// Daily log files: a Writer that appends to one file per calendar day,
// "<Prefix>-YYYY-MM-DD.log" in Dir. The file is opened at the first write
// of a day (nothing touches the disk before that), and each opening deletes
// the oldest files of the same prefix beyond Keep.
//
// Pruning deletes plain files only, and never through a link: entries that
// are folders, symbolic links, junctions or other reparse points are
// neither deleted nor counted, even when named like a log, and a log
// folder that is itself a link or junction is not pruned at all.
//
// Threading: set Dir, Prefix, Keep and Now before the first write; after
// that write and close may be called from any thread. One lock covers
// opening, pruning and writing, so a write always lands whole in one file.
// Separate Daily values or processes on the same files are not coordinated;
// each appends at the end of the file and each prunes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"
#include "logs/clock.h"
#include "logs/file.h"

namespace tessary::logs {

class Daily final : public Writer {
 public:
  std::string Dir;
  std::string Prefix;
  // Files of this prefix to keep; 0 or less keeps all.
  int Keep = 0;
  // Absent: the system clock in local time.
  LocalClock Now;

  Daily() = default;
  Daily(std::string dir, std::string prefix, int keep, LocalClock now = {})
      : Dir(std::move(dir)), Prefix(std::move(prefix)), Keep(keep), Now(std::move(now)) {}

  // Appends `data` to the current day's file in one write call. When the
  // file cannot be opened nothing is written, (0, error) is returned as the
  // error, and the next write tries again.
  Expected<std::size_t> write(std::string_view data) override;
  // Closes the current file, if any; the next write opens it again.
  Error close();

 private:
  Error open(const std::string& date);
  void prune();
  std::string fileName(std::string_view date) const;

  std::mutex mu_;
  std::string day_;
  LogFile f_;
};

// True when `name` is `prefix` followed by "-????-??-??.log", each ? being
// one character other than a path separator.
bool isDailyName(std::string_view name, std::string_view prefix);

}  // namespace tessary::logs
