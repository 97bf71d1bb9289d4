#include "logs/daily.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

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

std::string Daily::fileName(std::string_view date) const {
  std::string name = Prefix;
  name += '-';
  name += date;
  name += ".log";
  return name;
}

Expected<std::size_t> Daily::write(std::string_view data) {
  std::lock_guard lock(mu_);
  std::string date = fileDate(Now ? Now() : localNow());
  if (date != day_ || !f_) {
    if (Error err = open(date)) return fail(std::move(err));
  }
  return f_.write(data);
}

Error Daily::close() {
  std::lock_guard lock(mu_);
  return f_.close();
}

Error Daily::open(const std::string& date) {
  (void)f_.close();
  if (Error err = makeDirs(Dir)) return err;
  auto f = LogFile::openAppend(joinPath(Dir, fileName(date)));
  if (!f) return f.error();
  f_ = std::move(*f);
  day_ = date;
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
  std::erase_if(names, [&](const std::string& n) { return !isDailyName(n, Prefix); });
  // Zero-padded dates sort oldest first.
  std::sort(names.begin(), names.end());
  // The file just opened is never deleted, even when it is among the
  // oldest (the clock went back, or odd names sort after it): deleting it
  // would silently lose everything written to it today.
  const std::string current = fileName(day_);
  std::size_t count = names.size();
  for (const std::string& n : names) {
    if (count <= static_cast<std::size_t>(Keep)) break;
    if (n == current) continue;
    (void)folder->remove(n);
    --count;
  }
}

}  // namespace tessary::logs
