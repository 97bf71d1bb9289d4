#include "logs/daily.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "base/text.h"
#include "logs/logger.h"

namespace tessary::logs {


bool isDailyName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  for (char p : std::string_view("-\?\?\?\?-\?\?-\?\?.log")) {
    if (rest.empty()) return false;
    if (p == '?') {
      if (isPathSeparator(rest.front())) return false;
      // One character: a whole UTF-8 sequence, or one byte of a broken one.
      std::size_t at = 0;
      decodeUtf8(rest, at);
      rest.remove_prefix(at);
    } else {
      if (rest.front() != p) return false;
      rest.remove_prefix(1);
    }
  }
  return rest.empty();
}

std::string byteAmount(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  // Whole units once there are ten of them; below, one decimal.
  if (v >= 10) {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

namespace {

bool sameDay(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// "23:36:04 to 23:52:10" on one day, with the dates otherwise; the time
// alone when it is one moment. `today` is when the note is written.
std::string span(const LocalTime& first, const LocalTime& last, const LocalTime& today) {
  auto at = [&](const LocalTime& t) { return sameDay(t, today) ? logStamp(t).substr(11) : logStamp(t); };
  std::string from = at(first), to = at(last);
  return from == to ? from : from + " to " + to;
}

// "2025-03-07" as "2025/03/07".
std::string stampDate(std::string date) {
  std::replace(date.begin(), date.end(), '-', '/');
  return date;
}

// The date part of a daily name is a real date (digits), not a name that
// only has the form.
bool hasDigitDate(std::string_view name, std::string_view prefix) {
  std::string_view date = name.substr(prefix.size() + 1, 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (date[i] < '0' || date[i] > '9') return false;
  }
  return true;
}

}  // namespace

void Daily::Dropped::add(std::size_t n, const LocalTime& t) {
  if (writes == 0) first = t;
  last = t;
  bytes += n;
  ++writes;
}

std::string Daily::fileName(std::string_view date) const {
  std::string name = Prefix;
  name += '-';
  name += date;
  name += ".log";
  return name;
}

std::string Daily::amount(const Dropped& d) const {
  if (Counts == Counting::bytes) return byteAmount(d.bytes) + " of " + What;
  return std::to_string(d.writes) + (d.writes == 1 ? " line of " : " lines of ") + What;
}

Expected<std::size_t> Daily::write(std::string_view data) {
  std::lock_guard lock(mu_);
  const LocalTime now = Now ? Now() : localNow();
  std::string date = fileDate(now);
  if (date != day_ && f_) (void)f_.close();
  // A file deleted under us is made again at once: what goes to it now
  // would be gone with it.
  if (f_ && f_.gone()) (void)f_.close();
  if (!f_) {
    if (lost_ && tick() < retryAt_) {
      lost_.add(data.size(), now);
      return fail(lastErr_);
    }
    if (Error err = open(date)) {
      failed(err, data.size(), now);
      return fail(std::move(err));
    }
  }
  // What could not be written comes first, then what a previous day's
  // limit dropped: both happened before this write.
  if (lost_) {
    if (!note(now, lossNote(now))) {
      lost_.add(data.size(), now);
      return fail(lastErr_);
    }
    lost_ = {};
    setProblem({});
  }
  if (carried_) {
    std::string verb = Counts == Counting::lines && carried_.writes != 1 ? " were" : " was";
    if (!note(now, "warning: " + amount(carried_) + verb + " dropped on " + stampDate(carriedDay_) +
                       " past the day's limit of " + byteAmount(Limit))) {
      lost_.add(data.size(), now);
      return fail(lastErr_);
    }
    carried_ = {};
  }
  // Once dropping has begun it lasts until the next day, even for a
  // write that would still fit.
  if (Limit > 0 && (limitNoted_ || size_ + data.size() > Limit)) {
    if (!limitNoted_) {
      if (!note(now, "warning: the day's limit of " + byteAmount(Limit) + " is reached; the rest of " + What +
                         " is dropped until the next day")) {
        lost_.add(data.size(), now);
        return fail(lastErr_);
      }
      limitNoted_ = true;
    }
    overLimit_.add(data.size(), now);
    overLimitDay_ = day_;
    return fail(ErrDayLimit);
  }
  auto n = f_.write(data);
  if (!n) {
    failed(n.error(), data.size(), now);
    return n;
  }
  size_ += *n;
  if (*n > 0) atLineStart_ = data[*n - 1] == '\n';
  if (*n < data.size()) failed(ErrShortWrite, data.size() - *n, now);
  return n;
}

bool Daily::note(const LocalTime& now, const std::string& message) {
  std::string entry = atLineStart_ ? std::string() : std::string("\n");
  entry += formatEntry(now, message);
  // Notes are not counted against the limit: a few lines of ours never
  // keep out what the day's file is for.
  auto n = f_.write(entry);
  if (n && *n == entry.size()) {
    atLineStart_ = true;
    return true;
  }
  if (n && *n > 0) atLineStart_ = false;
  broke(n ? ErrShortWrite : n.error());
  return false;
}

void Daily::failed(const Error& why, std::size_t lost, const LocalTime& now) {
  lost_.add(lost, now);
  broke(why);
}

void Daily::broke(const Error& why) {
  lost_.why = why.text();
  lastErr_ = why;
  retryAt_ = tick() + RetryEvery;
  (void)f_.close();
  setProblem(why.text());
}

void Daily::setProblem(std::string text) {
  std::lock_guard lock(problemMu_);
  problem_ = std::move(text);
}

std::string Daily::problem() const {
  std::lock_guard lock(problemMu_);
  return problem_;
}

Error Daily::close() {
  std::lock_guard lock(mu_);
  // The last chance to tell what was lost: the file is tried once more,
  // whenever it was last tried.
  if (lost_) {
    const LocalTime now = Now ? Now() : localNow();
    if (f_ || !open(fileDate(now))) {
      if (note(now, lossNote(now))) {
        lost_ = {};
        setProblem({});
      }
    }
  }
  return f_.close();
}

std::string Daily::lossNote(const LocalTime& now) const {
  return "warning: " + amount(lost_) + " could not be written (" + span(lost_.first, lost_.last, now) +
         "): " + lost_.why;
}

Error Daily::open(const std::string& date) {
  (void)f_.close();
  if (Error err = makeDirs(Dir)) return err;
  const std::string path = joinPath(Dir, fileName(date));
  auto f = LogFile::openAppend(path);
  if (!f) return f.error();
  f_ = std::move(*f);
  if (date != day_) {
    // A new day: what the last one dropped past its limit is told in it.
    if (overLimit_) {
      carried_ = overLimit_;
      carriedDay_ = overLimitDay_;
      overLimit_ = {};
    }
    limitNoted_ = false;
    day_ = date;
  }
  size_ = f_.size();
  // Entries always end their line; a stream cut anywhere may not have.
  atLineStart_ = Counts == Counting::lines || endsWithLineFeed(path);
  prune();
  return {};
}

void Daily::prune() {
  if (Keep <= 0) return;
  // A log folder that is a link or junction leads somewhere else: nothing
  // is deleted through it.
  auto folder = PruneFolder::open(Dir);
  if (!folder) return;
  // Only plain files count: a link named like a log is not one of ours.
  std::vector<std::string> names = folder->plainFiles();
  const std::string current = fileName(day_);
  // Files dated after today are left alone and not counted: with them
  // counted, a clock once set ahead would have the real days deleted.
  std::erase_if(names, [&](const std::string& n) {
    return !isDailyName(n, Prefix) || (hasDigitDate(n, Prefix) && n > current);
  });
  // Zero-padded dates sort oldest first.
  std::sort(names.begin(), names.end());
  // The file just opened is never deleted, even when it is among the
  // oldest (the clock went back, or odd names sort after it): deleting it
  // would silently lose everything written to it today.
  std::size_t count = names.size();
  for (const std::string& n : names) {
    if (count <= static_cast<std::size_t>(Keep)) break;
    if (n == current) continue;
    (void)folder->remove(n);
    --count;
  }
}

}  // namespace tessary::logs
