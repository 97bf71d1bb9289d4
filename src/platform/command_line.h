// Building a Windows command line from an argument vector.
//
// A Windows program receives one command-line string and splits it itself,
// normally with the rules of CommandLineToArgvW and the Microsoft C runtime.
// These functions write a string that those rules split back into exactly
// the vector given, so no shell and no re-parsing is involved. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessary::platform {

// One argument after the program name, quoted only when it has to be: when
// empty or holding a space, a tab or a double quote. Inside quotes a run of
// backslashes is doubled only before a double quote or at the end, and a
// double quote is escaped with a backslash.
std::string quoteArg(std::string_view arg);

// The program name followed by the quoted arguments, separated by single
// spaces. The program name is split by a simpler rule (quotes only, no
// backslash escapes), so it is put in quotes when empty or holding a space
// or tab, and fails with ErrInvalidArgument when it holds a double quote,
// which that rule cannot carry.
Expected<std::string> buildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace tessary::platform
