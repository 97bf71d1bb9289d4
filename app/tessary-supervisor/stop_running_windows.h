// Stopping the supervisor that runs in this logon session, for installers
// (-stop-running): its files can only be replaced or removed once it has
// ended, and it should end in order, so that the agent is asked to shut
// down and the logs are closed.
//
// It asks the way taskkill does, with WM_CLOSE to the running program's
// hidden stop window, which every version of the program has; an installer
// can therefore stop an older version with a newer program. Only windows
// of this user and session count. A supervisor that cannot be asked (its
// window is missing, or it runs elevated and the request is filtered out)
// or that does not end in time is ended forcibly: its job object takes the
// agent with it. An installation must not fail, and leave the till without
// its new files, because of a supervisor that did not stop.
//
// Any program of this user can make a window of the class, so only one
// whose process runs this program's file, or a file named as the program
// is (the installer runs a copy of its own, under a name of its own, to
// stop the installed one), at an integrity level not below this process's
// is asked; and a stop counts as
// done only once nobody of this user holds the single-instance guard any
// more, so a stand-in that ends when asked does not hide the supervisor. Windows only;
// the caller's thread waits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/instance.h"
#include "stop_windows.h"

namespace tessary::app {

struct StopRunningOptions {
  // What finds the running supervisor; tests use names of their own.
  const wchar_t* windowClass = kStopWindowClass;
  std::string_view guardName = platform::kInstanceMutexName;
  // The program's file name: how a supervisor that holds the guard without
  // a window is found, and a window's process is believed by.
  const wchar_t* imageName = L"tessary-supervisor.exe";
  // The program a window's process must run to be asked (or a file named
  // imageName); empty: this program.
  std::string image;
  // A supervisor that has just started holds the single-instance guard a
  // moment before it makes its window (it launches the agent first).
  Duration windowWait = std::chrono::seconds(15);
  // Its whole stop: the agent's shutdown request (5 s) and grace (15 s), a
  // kill, the last second for printing calls and, under Wine, 2 s for the
  // tray icon to go.
  Duration stopWait = std::chrono::seconds(30);
  // How long a process ended forcibly may take to be gone.
  Duration endWait = std::chrono::seconds(10);
};

struct StopRunningResult {
  // 0 when no supervisor runs any more; 1 when one still does.
  int exitStatus = 0;
  // One line that says what happened.
  std::string message;
  // Whether there was a supervisor to stop.
  bool found = true;
};

StopRunningResult StopRunning(const StopRunningOptions& options = {});

}  // namespace tessary::app
