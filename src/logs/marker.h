// The marker of a running supervisor: the file "supervisor.running" in the
// data folder (beside its logs folder), made when a supervisor has taken
// the single-instance guard and removed by its orderly stop, right after
// "supervisor stopped". Found at the next start, it means that the
// previous run ended without stopping (a crash, a forced end, a power
// cut). Readers rely on nothing but its existence; it holds one line,
// "pid <pid> started <RFC 3339 local time>", for a person.
//
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary::logs {

inline constexpr std::string_view kRunMarkerName = "supervisor.running";

// The marker's path in a data folder.
std::filesystem::path RunMarkerPath(const std::filesystem::path& dataDir);
// The same as UTF-8 text, as the program's own file calls take it.
std::string runMarkerFile(std::string_view dataDir);

// Makes the data folder if need be and writes the marker for this run.
Error markRunning(const std::string& dataDir, std::int64_t pid);

// The stamp of the last entry in the newest of a family's daily logs up to
// `today` ("2025-03-07"), such as "2025/03/07 14:05:09"; none when there is
// no such file or no stamped line in its last 64 KiB.
std::optional<std::string> lastEntryStamp(const std::string& logDir, std::string_view prefix,
                                          std::string_view today);

}  // namespace tessary::logs
