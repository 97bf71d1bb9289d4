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

#include <chrono>
#include <cstdint>
#include <functional>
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

// The user's task, made or replaced; removed (none there is no failure),
// with a start task of the user's that is still there.
Error installWatchdogTask(TaskFolder& folder, const WatchdogTask& task);
Error removeWatchdogTask(TaskFolder& folder, std::string_view userSid);

// The start after installing. The installer's actions may run in the
// Windows Installer service's process rather than on the user's desktop,
// and a process started from there may not land on it. A task of the
// user's with the interactive token runs only in the user's own session,
// whoever registers it, so the start goes through a one-shot task: it runs
// the supervisor once, when it is registered, and the Task Scheduler
// deletes it when it has expired. Where the Task Scheduler cannot be used
// the supervisor is started from this process instead.
std::string startTaskName(std::string_view userSid);

struct StartTask {
  std::string userSid;
  std::string command;    // the installed program
  std::string arguments;  // commandLine(supervisorArguments(…))
  std::string workingDir;
  // After this the task cannot start the supervisor any more, and expires.
  std::chrono::system_clock::time_point expires;
};

// How long after its registration the start task may still start the
// supervisor (a busy Task Scheduler may start it late), and expires.
inline constexpr std::chrono::minutes kStartTaskLifetime{5};

// A time in the Task Scheduler's XML: UTC, to the second.
std::string taskTime(std::chrono::system_clock::time_point t);

// The task's definition: a registration trigger that ends at t.expires,
// deleted once expired, run with the user's own interactive token, the
// supervisor's run not limited in time nor stopped on battery, and only
// one at a time.
std::string startTaskXml(const StartTask& t);

struct StartResult {
  bool direct = false;  // started from this process, not by the Task Scheduler
  bool ok = false;      // false: no supervisor could be started or left to start
  std::string message;  // one line: what was done
};

// The start: through the start task in folder, or, when folder is null
// (the Task Scheduler cannot be reached: unreachable says why) or the
// task cannot be registered, by startHere, which gives the pid.
StartResult startAfterInstall(TaskFolder* folder, const Error& unreachable, const StartTask& task,
                              const std::function<Expected<std::uint32_t>()>& startHere);

}  // namespace tessary::app
