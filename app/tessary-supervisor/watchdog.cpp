#include "watchdog.h"

#include "platform/command_line.h"

namespace tessary::app {

WatchdogVerdict decideWatchdog(const WatchdogFacts& f) {
  if (f.supervisorRuns) return {false, "a supervisor is running in this session"};
  if (f.installing) return {false, "an installation is running; the installer starts the supervisor"};
  if (f.endedWithoutStop) return {true, "the last supervisor ended without stopping; starting one"};
  if (f.keepRunning) return {true, "no supervisor is running and it is to run always; starting one"};
  return {false, "the last supervisor was stopped in order; none is started until the next log-on"};
}

std::vector<std::string> supervisorArguments(const Options& o) {
  std::vector<std::string> args;
  if (!o.agent.empty()) args.insert(args.end(), {"-agent", o.agent});
  if (!o.dataDir.empty()) args.insert(args.end(), {"-data-dir", o.dataDir});
  if (o.logLimitMiB != Options{}.logLimitMiB) args.insert(args.end(), {"-log-limit-mb", std::to_string(o.logLimitMiB)});
  if (o.noTray) args.push_back("-no-tray");
  args.push_back("--");
  args.insert(args.end(), o.positional.begin(), o.positional.end());
  return args;
}

std::vector<std::string> watchdogArguments(const Options& o) {
  std::vector<std::string> args{"-watchdog"};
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

}  // namespace

Error installWatchdogTask(TaskFolder& folder, const WatchdogTask& task) {
  if (Error e = folder.registerTask(watchdogTaskName(task.userSid), watchdogTaskXml(task))) {
    return Error::wrap("register the watchdog task", e);
  }
  return {};
}

Error removeWatchdogTask(TaskFolder& folder, std::string_view userSid) {
  Error e = folder.deleteTask(watchdogTaskName(userSid));
  if (!e || e.is(ErrNoSuchTask)) return {};
  return Error::wrap("remove the watchdog task", e);
}

std::string watchdogTaskXml(const WatchdogTask& t) {
  const std::string user = xmlText(t.userSid);
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo>\n";
  x += "    <Description>Starts the Tessary supervisor again when it ended without stopping.</Description>\n";
  x += "  </RegistrationInfo>\n";
  x += "  <Triggers>\n";
  x += "    <LogonTrigger>\n";
  x += "      <Repetition><Interval>PT5M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>\n";
  x += "      <UserId>" + user + "</UserId>\n";
  x += "      <Enabled>true</Enabled>\n";
  x += "    </LogonTrigger>\n";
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
  x += "    <StartWhenAvailable>false</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  x += "    <ExecutionTimeLimit>PT1M</ExecutionTimeLimit>\n";
  // 7, the default, would start the supervisor below normal priority.
  x += "    <Priority>5</Priority>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\">\n";
  x += "    <Exec>\n";
  x += "      <Command>" + xmlText(t.command) + "</Command>\n";
  x += "      <Arguments>" + xmlText(t.arguments) + "</Arguments>\n";
  x += "      <WorkingDirectory>" + xmlText(t.workingDir) + "</WorkingDirectory>\n";
  x += "    </Exec>\n";
  x += "  </Actions>\n";
  x += "</Task>\n";
  return x;
}

}  // namespace tessary::app
