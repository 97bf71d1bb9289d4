// The marker of a running supervisor: the file "supervisor.running" in the
// data folder (beside its logs folder), there while a supervisor runs and
// removed by its orderly stop. Found while no supervisor runs, it means
// that the last run ended without stopping (a crash, a forced end, a power
// cut). Readers rely on nothing but its existence.
//
// Plain functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessary::logs {

inline constexpr std::string_view kRunMarkerName = "supervisor.running";

// The marker's path in a data folder.
std::filesystem::path RunMarkerPath(const std::filesystem::path& dataDir);

}  // namespace tessary::logs
