// Environment lists for a launched program.
//
// A launch is given its whole environment as NAME=value entries, usually a
// copy of the supervisor's own with a few entries appended. These helpers
// apply the "last entry counts" rule, put the entries in the order Windows
// wants, and convert to and from the block form that Windows uses. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::platform {

// The name of a NAME=value entry, or an empty view when the entry has no
// name. Windows keeps per-drive folders in hidden entries such as
// "=C:=C:\work"; their name ("=C:") starts with the equals sign, so the
// name ends at the first "=" after the first character.
std::string_view envName(std::string_view entry);

// How Windows orders and matches variable names: without case, each UTF-16
// unit taken in upper case, then by value, whatever the user's language.
// Negative, zero (the same variable) or positive, like strcmp.
using NameOrder = int (*)(std::u16string_view a, std::u16string_view b);

// That order with only the ASCII letters folded: what can be computed
// without the system's case table. Windows also folds other letters (ä and
// Ä are one variable there); systemNameOrder does.
int asciiNameOrder(std::u16string_view a, std::u16string_view b);

#ifdef _WIN32
// The order with the system's own upper-case table (CompareStringOrdinal).
int systemNameOrder(std::u16string_view a, std::u16string_view b);
#endif

// The entries as CreateProcessW wants them: one per name, the last entry
// given for a name winning, sorted by name in `order` (the block "must be
// sorted alphabetically by name", case-insensitively). Names are compared
// whole, never the "=value" after them, so "A" comes before "A!". Entries
// without a name ("", "X", "=x") are dropped: a real process environment
// cannot hold them, and an empty entry would end a Windows environment
// block early. Hidden drive entries ("=C:=…") keep their place at the top,
// where '=' sorts.
std::vector<std::string> windowsEnvironment(const std::vector<std::string>& env, NameOrder order = asciiNameOrder);

// The UTF-16 block for CreateProcessW (CREATE_UNICODE_ENVIRONMENT): each
// entry followed by a NUL, then one more NUL. An empty list gives two NULs.
// Fails with ErrInvalidArgument when an entry holds a NUL. The entries go in
// as given: windowsEnvironment puts them in order first.
Expected<std::u16string> environmentBlock(const std::vector<std::string>& env);

// The entries of a block as GetEnvironmentStringsW returns it: strings
// separated by NULs and ended by an empty one.
std::vector<std::string> parseEnvironmentBlock(std::u16string_view block);

}  // namespace tessary::platform
