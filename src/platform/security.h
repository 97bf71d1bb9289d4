// The program's private channels (the agent's pipe, the agent's output)
// may be opened by the current user alone: their security descriptor
// grants that user everything and nobody else anything, administrators and
// the system account included, with no inherited entries.
#pragma once

#include <string>
#include <string_view>

namespace tessary::platform {

// "D:P(A;;GA;;;" + sid + ")": a protected DACL with one entry allowing
// GENERIC_ALL to the SID.
std::string ownerOnlyDescriptor(std::string_view sid);

}  // namespace tessary::platform
