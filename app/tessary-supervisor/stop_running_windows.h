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
// its new files, because of a supervisor that did not stop. Windows only;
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
  // a window is found.
  const wchar_t* imageName = L"tessary-supervisor.exe";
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
