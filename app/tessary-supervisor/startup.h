// The program's start-up and shutdown: command line, folders, logs, the
// single-instance guard, stop requests, the supervisor and its loop.
// Runs on the main thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::app {

// The most printing calls run at once: room for one printer stuck in its
// driver up to its bound (Config::CallsPerPrinter, 4) while calls to the
// others are still carried out. Calls beyond it wait for a task to be free.
inline constexpr std::size_t kPrintingTasks = 6;

// Runs the whole program with its command line (the program as invoked
// first) and returns the exit status: 0 after a normal end or when another
// supervisor already runs, 1 when the program cannot start, 2 for an option
// error. `version` is the version text the executable was built with.
int runProgram(const std::vector<std::string>& argv, std::string_view version);

}  // namespace tessary::app
