#include "platform/security.h"

namespace tessary::platform {

std::string ownerOnlyDescriptor(std::string_view sid) { return "D:P(A;;GA;;;" + std::string(sid) + ")"; }

}  // namespace tessary::platform
