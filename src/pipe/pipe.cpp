#include "pipe/pipe.h"

#include "base/random.h"

namespace tessary::pipe {

std::string newPipePath() { return std::string(PathPrefix) + randomHex(16); }

std::string securityDescriptor(std::string_view sid) { return "D:P(A;;GA;;;" + std::string(sid) + ")"; }

}  // namespace tessary::pipe
