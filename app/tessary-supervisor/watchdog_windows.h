// The watchdog's Windows side: what it finds out (the guard, a running
// installation, the marker), the start of a supervisor, and this user's
// task in the Task Scheduler. watchdog.h says what it is for. Windows only;
// the calling thread waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/instance.h"
#include "watchdog.h"

namespace tessary::app {

struct WatchdogRunOptions {
  std::string exe;                       // this program
  std::vector<std::string> args;         // supervisorArguments(…)
  std::string markerPath;                // the data folder's marker
  bool keepRunning = false;
  // What is looked at; tests use names of their own.
  std::string_view guardName = platform::kInstanceMutexName;
  // Windows Installer holds this mutex while it runs an installation's
  // execute sequence, the installer's stop and start of the supervisor
  // included.
  std::wstring installMutex = L"Global\\_MSIExecute";
};

struct WatchdogResult {
  int exitStatus = 0;   // 1 when a supervisor was to be started and could not be
  std::string message;  // one line: what it found and did
};

WatchdogResult RunWatchdog(const WatchdogRunOptions& o);

// The Task Scheduler's root folder, through its COM interface, for the
// calling thread; the error when it cannot be reached (its service does
// not run).
Expected<std::unique_ptr<TaskFolder>> OpenTaskFolder();

}  // namespace tessary::app
