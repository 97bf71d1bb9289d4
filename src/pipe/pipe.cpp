#include "pipe/pipe.h"

#include "base/random.h"

namespace tessary::pipe {

std::string newPipePath() { return std::string(PathPrefix) + randomHex(16); }

}  // namespace tessary::pipe
