// Environment lists for a launched program.
//
// A launch is given its whole environment as NAME=value entries, usually a
// copy of the supervisor's own with a few entries appended. These helpers
// apply the "last entry counts" rule and convert to and from the block form
// that Windows uses. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::platform {

// How variable names are compared. Windows ignores case (PATH and Path are
// one variable); POSIX systems do not.
enum class NameCase { Sensitive, Insensitive };

// The name of a NAME=value entry, or an empty view when the entry has no
// name. Windows keeps per-drive folders in hidden entries such as
// "=C:=C:\work"; their name ("=C:") starts with the equals sign, so the
// name ends at the first "=" after the first character.
std::string_view envName(std::string_view entry);

// Removes repeated names: the last entry for a name wins and takes the
// place where the name first appeared. Entries without a name ("", "X",
// "=x") are dropped: a real process environment cannot hold them, and an
// empty entry would end a Windows environment block early. With
// NameCase::Insensitive only ASCII letters are folded; Windows also folds
// other letters, which variable names in practice never use.
std::vector<std::string> dedupeEnv(const std::vector<std::string>& env, NameCase nameCase);

// The UTF-16 block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT): each
// entry followed by a NUL, then one more NUL. An empty list gives two NULs.
// Fails with ErrInvalidArgument when an entry holds a NUL. The entries are
// not sorted: CreateProcessW accepts any order and variable lookups scan the
// whole block.
Expected<std::u16string> environmentBlock(const std::vector<std::string>& env);

// The entries of a block as GetEnvironmentStringsW returns it: strings
// separated by NULs and ended by an empty one.
std::vector<std::string> parseEnvironmentBlock(std::u16string_view block);

}  // namespace tessary::platform
