/*
 * Plain string building without system calls: a malformed SID shows only when Windows converts the
 * text.
 */
#include "platform/security.h"

namespace tessary::platform {

std::string ownerOnlyDescriptor(std::string_view sid) { return "D:P(A;;GA;;;" + std::string(sid) + ")"; }

std::string ownedOwnerOnlyDescriptor(std::string_view sid) { return "O:" + std::string(sid) + ownerOnlyDescriptor(sid); }

}  // namespace tessary::platform
