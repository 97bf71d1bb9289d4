// The watchdog: a scheduled task of the till's user, made by the package,
// that runs this program with -watchdog at log-on and every 5 minutes. The
// run starts a supervisor when none runs in this session and the last one
// ended without stopping (the marker of a running supervisor is still
// there), or always with -keep-running; otherwise it exits at once. It
// never starts one while an installation runs: the installer stops and
// starts the supervisor itself, and a supervisor started from files being
// replaced would hold them.
//
// What is decided, the command lines and the task's definition are plain
// functions on values, here; asking the system and the Task Scheduler is
// in watchdog_windows.h. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "options.h"

namespace tessary::app {

// What the watchdog finds.
struct WatchdogFacts {
  bool supervisorRuns = false;  // one holds the single-instance guard
  bool installing = false;      // Windows Installer runs an installation
  bool endedWithoutStop = false;  // the marker of the last run is still there
  bool keepRunning = false;     // -keep-running: the shop wants one always
};

struct WatchdogVerdict {
  bool start = false;
  std::string why;  // completes "watchdog: …"
};

WatchdogVerdict decideWatchdog(const WatchdogFacts& f);

// The command line (without the program) of the supervisor the watchdog
// starts: the options it was given that a supervisor takes, then "--" and
// the agent's arguments.
std::vector<std::string> supervisorArguments(const Options& o);
// The task's: -watchdog (and -keep-running), then the supervisor's.
std::vector<std::string> watchdogArguments(const Options& o);
// Arguments as one command line, each quoted as the program's parser reads
// it back.
std::string commandLine(const std::vector<std::string>& args);

// The task, per user: its name holds the user's SID, since task names are
// the machine's and two users of one till each have their own.
std::string watchdogTaskName(std::string_view userSid);

struct WatchdogTask {
  std::string userSid;
  std::string command;    // the installed program
  std::string arguments;  // commandLine(watchdogArguments(…))
  std::string workingDir;
};

// The task's definition in the Task Scheduler's XML: a log-on trigger of
// this user that repeats every 5 minutes for as long as the session lasts,
// run with the user's own interactive token (no password, no elevation),
// at normal priority, on battery too, never twice at once, ended if it
// ever runs for more than a minute.
std::string watchdogTaskXml(const WatchdogTask& t);

// The Task Scheduler's folder of tasks, as the watchdog uses it: the
// Windows one (watchdog_windows.h) and fakes in tests.
class TaskFolder {
 public:
  virtual ~TaskFolder() = default;
  // Makes the task, or replaces the one of that name, to run with the
  // user's interactive token.
  virtual Error registerTask(const std::string& name, const std::string& xml) = 0;
  // Removes it; ErrNoSuchTask when there is none.
  virtual Error deleteTask(const std::string& name) = 0;
};

inline const Error ErrNoSuchTask = Error::make("no such task");

// The user's task, made or replaced; removed (none there is no failure).
Error installWatchdogTask(TaskFolder& folder, const WatchdogTask& task);
Error removeWatchdogTask(TaskFolder& folder, std::string_view userSid);

}  // namespace tessary::app
