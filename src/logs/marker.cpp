#include "logs/marker.h"

#include <algorithm>
#include <vector>

#include "logs/clock.h"
#include "logs/daily.h"
#include "logs/file.h"

namespace tessary::logs {

std::filesystem::path RunMarkerPath(const std::filesystem::path& dataDir) {
  return dataDir / std::filesystem::path(kRunMarkerName);
}

std::string runMarkerFile(std::string_view dataDir) { return joinPath(dataDir, kRunMarkerName); }

Error markRunning(const std::string& dataDir, std::int64_t pid) {
  if (Error e = makeDirs(dataDir)) return e;
  return writeWholeFile(runMarkerFile(dataDir), "pid " + std::to_string(pid) + " started " + rfc3339Local() + "\n");
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// "2025/03/07 14:05:09 " at the start of a line.
bool stamped(std::string_view line) {
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd' ? !digit(line[i]) : line[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> lastEntryStamp(const std::string& logDir, std::string_view prefix,
                                          std::string_view today) {
  auto folder = PruneFolder::open(logDir);
  if (!folder) return std::nullopt;
  std::string newest;
  const std::string upTo = std::string(prefix) + "-" + std::string(today) + ".log";
  for (const std::string& name : folder->plainFiles()) {
    if (isDailyName(name, prefix) && name <= upTo && name > newest) newest = name;
  }
  if (newest.empty()) return std::nullopt;
  auto tail = readTail(joinPath(logDir, newest), 64 * 1024);
  if (!tail) return std::nullopt;
  std::string_view text(*tail);
  while (!text.empty()) {
    std::size_t end = text.size();
    if (text.back() == '\n') --end;
    std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(start, end - start);
    if (stamped(line)) return std::string(line.substr(0, 19));
    if (start == 0) break;
    text = text.substr(0, start);
  }
  return std::nullopt;
}

}  // namespace tessary::logs
