// The current user's owner-only security descriptor, as the system takes
// it (security.h says what it grants). Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/handle_windows.h"

namespace tessary::platform {

// The current process's user SID in its text form (S-1-…): "current
// user: …" when the token cannot be read; empty when the system cannot
// convert the SID.
Expected<std::string> currentUserSID();

// The user SID of an access token opened for TOKEN_QUERY, in its text
// form; the system's error when it cannot be read or converted.
Expected<std::string> tokenUserSID(HANDLE token);

// The owner-only descriptor for the user with this SID, ready for
// SECURITY_ATTRIBUTES; "convert <SDDL>: …" when the system refuses it.
Expected<UniqueLocal> ownerOnlySecurity(std::string_view sid);

// The owner this process's token gives what it makes without naming one
// (TokenOwner: the user, or for an elevated administrator the
// Administrators group), in its text form; empty when it cannot be read.
std::string defaultOwnerSID();

// The owner of a kernel object opened with READ_CONTROL, in its text form
// (S-1-…); empty when it cannot be read.
std::string objectOwnerSID(HANDLE object);

// Any descriptor in SDDL, ready for SECURITY_ATTRIBUTES; "convert <SDDL>:
// …" when the system refuses it.
Expected<UniqueLocal> securityFromSddl(const std::string& sddl);

// The integrity level of an access token opened for TOKEN_QUERY: the RID of
// its mandatory label (SECURITY_MANDATORY_MEDIUM_RID, …_HIGH_RID, …).
Expected<DWORD> tokenIntegrity(HANDLE token);

}  // namespace tessary::platform
