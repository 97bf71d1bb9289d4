// The program's private channels (the agent's pipe, the agent's output)
// may be opened by the current user alone: their security descriptor
// grants that user everything and nobody else anything, administrators and
// the system account included, with no inherited entries. The objects that
// stand for this user to other processes (the single-instance guard, the
// answer to -status) also name the user as their owner, whatever the
// token's default owner (an elevated administrator's is the
// Administrators group), so that whose they are can be read back.
#pragma once

#include <string>
#include <string_view>

namespace tessary::platform {

// "D:P(A;;GA;;;" + sid + ")": a protected DACL with one entry allowing
// GENERIC_ALL to the SID.
std::string ownerOnlyDescriptor(std::string_view sid);

// "O:" + sid + ownerOnlyDescriptor(sid): the same, owned by the SID.
std::string ownedOwnerOnlyDescriptor(std::string_view sid);

}  // namespace tessary::platform
