#include "logs/marker.h"

namespace tessary::logs {

std::filesystem::path RunMarkerPath(const std::filesystem::path& dataDir) { return dataDir / kRunMarkerName; }

}  // namespace tessary::logs
