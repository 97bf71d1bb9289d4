/*
 * Turns facts and options into the watchdog's decision, its command lines and the Task Scheduler
 * definitions, leaving every system call to the TaskFolder and the startHere callback it is
 * handed. Both tasks share one XML template: the recurring watchdog task and the one-shot start
 * task each fill in a TaskShape, and taskXml adds the rest. Install and removal derive task names
 * from the user's SID with the same two functions, so a task registered for a user is found again
 * under that name. Nothing here keeps state between calls.
 */
#include "watchdog.h"

#include <cstdio>

#include "platform/command_line.h"

namespace tessary::app {

// The order of the tests is the rule: the first that holds wins. The marker also exists while a
// supervisor runs, so with supervisorRuns and endedWithoutStop both true the answer must be no
// start. An installation likewise overrules both reasons to start, keepRunning included.
WatchdogVerdict decideWatchdog(const WatchdogFacts& f) {
  if (f.supervisorRuns) return {false, "a supervisor is running in this session"};
  if (f.installing) return {false, "an installation is running; the installer starts the supervisor"};
  if (f.endedWithoutStop) return {true, "the last supervisor ended without stopping; starting one"};
  if (f.keepRunning) return {true, "no supervisor is running and it is to run always; starting one"};
  return {false, "the last supervisor was stopped in order; none is started until the next log-on"};
}

// Options left at their defaults are omitted. With agent "a.exe", noTray set and one positional
// "x", the result is -agent a.exe -no-tray -- x.
std::vector<std::string> supervisorArguments(const Options& o) {
  std::vector<std::string> args;
  if (!o.agent.empty()) args.insert(args.end(), {"-agent", o.agent});
  if (!o.dataDir.empty()) args.insert(args.end(), {"-data-dir", o.dataDir});
  // Compared with a freshly made Options, so the default limit stays defined in one place and is
  // not frozen into a registered task.
  if (o.logLimitMiB != Options{}.logLimitMiB) args.insert(args.end(), {"-log-limit-mb", std::to_string(o.logLimitMiB)});
  if (o.noTray) args.push_back("-no-tray");
  // Added even when no positional follows, so the supervisor's own options always end at a fixed
  // mark.
  args.push_back("--");
  args.insert(args.end(), o.positional.begin(), o.positional.end());
  return args;
}

std::vector<std::string> watchdogArguments(const Options& o) {
  std::vector<std::string> args{"-watchdog"};
  // Stays with the watchdog: supervisorArguments does not pass it on to the supervisor.
  if (o.keepRunning) args.push_back("-keep-running");
  auto rest = supervisorArguments(o);
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += platform::quoteArg(a);
  }
  return line;
}

std::string watchdogTaskName(std::string_view userSid) { return "Tessary watchdog " + std::string(userSid); }

namespace {

// One pass over the input, so the ampersands it writes are not escaped again: a&<b becomes
// a&amp;&lt;b. Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// How the two tasks differ; the rest of their definitions is one.
struct TaskShape {
  // This and triggers go into the XML as they are, so whoever fills them must escape variable text
  // first, as watchdogTaskXml does with the SID.
  std::string_view description;
  std::string triggers;  // the <Triggers> element's contents
  bool allowStartOnDemand = true;
  bool deleteWhenExpired = false;
  std::string_view executionTimeLimit;
};

// A task of the user's own: the interactive token, least privilege, the
// supervisor's own command line as its action.
std::string taskXml(const TaskShape& shape, std::string_view userSid, const std::string& command,
                    const std::string& arguments, const std::string& workingDir) {
  const std::string user = xmlText(userSid);
  std::string x;
  // The declaration names UTF-16 while x holds narrow characters, so a TaskFolder has to widen the
  // text before the Task Scheduler parses it.
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n";
  x += "    <Description>" + std::string(shape.description) + "</Description>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n";
  x += shape.triggers;
  x += "  </Triggers>\n";
  x += "  <Principals>\n";
  x += "    <Principal id=\"Author\">\n";
  x += "      <UserId>" + user + "</UserId>\n";
  x += "      <LogonType>InteractiveToken</LogonType>\n";
  x += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  x += "    </Principal>\n";
  x += "  </Principals>\n";
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  // Not started later than a trigger's time: an old start must not come
  // after the next installation's stop.
  x += "    <StartWhenAvailable>false</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n";
  x += std::string("    <AllowStartOnDemand>") + (shape.allowStartOnDemand ? "true" : "false") + "</AllowStartOnDemand>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  // PT0S deletes the task as soon as it has expired. The scheduler accepts this element only if a
  // trigger has an EndBoundary, so a shape that sets the flag must supply one.
  if (shape.deleteWhenExpired) x += "    <DeleteExpiredTaskAfter>PT0S</DeleteExpiredTaskAfter>\n";
  x += "    <ExecutionTimeLimit>" + std::string(shape.executionTimeLimit) + "</ExecutionTimeLimit>\n";
  // 7, the default, would start the supervisor below normal priority.
  x += "    <Priority>5</Priority>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\">\n";
  x += "    <Exec>\n";
  x += "      <Command>" + xmlText(command) + "</Command>\n";
  x += "      <Arguments>" + xmlText(arguments) + "</Arguments>\n";
  x += "      <WorkingDirectory>" + xmlText(workingDir) + "</WorkingDirectory>\n";
  x += "    </Exec>\n";
  x += "  </Actions>\n";
  x += "</Task>\n";
  return x;
}

}  // namespace

Error installWatchdogTask(TaskFolder& folder, const WatchdogTask& task) {
  if (Error e = folder.registerTask(watchdogTaskName(task.userSid), watchdogTaskXml(task))) {
    return Error::wrap("register the watchdog task", e);
  }
  return {};
}

// Takes away the start task as well as the watchdog's. A missing task counts as removed, but any
// other failure on the first returns before the second is tried.
Error removeWatchdogTask(TaskFolder& folder, std::string_view userSid) {
  Error e = folder.deleteTask(watchdogTaskName(userSid));
  if (e && !e.is(ErrNoSuchTask)) return Error::wrap("remove the watchdog task", e);
  e = folder.deleteTask(startTaskName(userSid));
  if (e && !e.is(ErrNoSuchTask)) return Error::wrap("remove the start task", e);
  return {};
}

std::string startTaskName(std::string_view userSid) { return "Tessary start " + std::string(userSid); }

// UTC, as the closing Z says. For 1,700,000,000 s after the epoch, day is 19,675 days and 80,000 s
// remain, giving 2023-11-14T22:13:20Z.
std::string taskTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

// A registration trigger fires when the task is registered, so registering it is what starts the
// supervisor. The end boundary then lets the task expire and be deleted.
std::string startTaskXml(const StartTask& t) {
  TaskShape shape;
  shape.description = "Starts the installed Tessary supervisor on the user's desktop once.";
  shape.triggers = "    <RegistrationTrigger>\n"
                   "      <EndBoundary>" + taskTime(t.expires) + "</EndBoundary>\n"
                   "      <Enabled>true</Enabled>\n"
                   "    </RegistrationTrigger>\n";
  shape.allowStartOnDemand = false;
  shape.deleteWhenExpired = true;
  // The action is the supervisor itself, which runs for as long as the
  // session: PT0S is no limit (the default ends it after 72 hours).
  shape.executionTimeLimit = "PT0S";
  return taskXml(shape, t.userSid, t.command, t.arguments, t.workingDir);
}

// A null folder means the scheduler was not reached, and unreachable must then say why; with a
// folder it is ignored. startHere is called only when no task was registered, so the two ways
// never both start a supervisor.
StartResult startAfterInstall(TaskFolder* folder, const Error& unreachable, const StartTask& task,
                              const std::function<Expected<std::uint32_t>()>& startHere) {
  Error why = unreachable;
  if (folder) {
    const std::string name = startTaskName(task.userSid);
    why = folder->registerTask(name, startTaskXml(task));
    if (!why) {
      // Success here means the scheduler accepted the task, not that the supervisor has been seen
      // running.
      return {false, true,
              "the start task \"" + name + "\" starts " + task.command + " " + task.arguments +
                  " on the user's desktop"};
    }
  }
  const std::string said = "the start task could not be registered (" + why.text() + ")";
  auto pid = startHere();
  if (!pid) return {true, false, said + ", and the supervisor could not be started: " + pid.error().text()};
  return {true, true, said + "; the supervisor was started from here (pid " + std::to_string(*pid) + ")"};
}

std::string watchdogTaskXml(const WatchdogTask& t) {
  TaskShape shape;
  shape.description = "Starts the Tessary supervisor again when it ended without stopping.";
  shape.triggers = "    <LogonTrigger>\n"
                   "      <Repetition><Interval>PT5M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>\n"
                   "      <UserId>" + xmlText(t.userSid) + "</UserId>\n"
                   "      <Enabled>true</Enabled>\n"
                   "    </LogonTrigger>\n";
  // With IgnoreNew, a hung run would block the later ones; ended after one minute, it is gone
  // before the next repetition at five.
  shape.executionTimeLimit = "PT1M";
  return taskXml(shape, t.userSid, t.command, t.arguments, t.workingDir);
}

}  // namespace tessary::app
