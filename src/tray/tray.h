// The supervisor in the notification area: an icon whose colour follows
// the agent's state, a tooltip, and a menu with a status line and four
// commands (open the dashboard, restart the agent, open the log folder,
// quit).
//
// The tray learns about the agent only from status snapshots on a queue
// and acts on the program only through two hooks, restart and quit. Run is
// called on the thread that serves the program's windows (the main thread)
// and returns when the tray has gone; the tray's own event loop runs on a
// task that Run owns.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/slot.h"
#include "supervisor/supervisor.h"
#include "tray/facility.h"

namespace tessary::tray {

// What start-up hands to the tray.
struct Options {
  // Snapshots of the supervisor's state; a new one replaces one not yet
  // taken, so the tray always gets the newest.
  Slot<supervisor::Status>* Status = nullptr;
  // Asks the supervision loop to restart the agent now; returns at once.
  std::function<void()> Restart;
  // Starts the orderly stop of the whole program; returns at once and is
  // harmless when called again.
  std::function<void()> Quit;
  // Fires once the supervision loop has ended; the tray then goes away.
  const Event* Done = nullptr;
  // The folder of the log files.
  std::string LogDir;
};

// The desktop services behind the menu's commands (the platform's Open and
// Confirm on Windows).
struct Desktop {
  // Opens a folder or address with the user's default program.
  std::function<Error(const std::string& target)> Open;
  // A Yes/No question; true only for Yes.
  std::function<bool(const std::string& title, const std::string& text)> Confirm;
};

// The question asked before quitting.
inline constexpr std::string_view kQuitTitle = "Tessary";
inline constexpr std::string_view kQuitQuestion =
    "Stop Tessary?\n\nThe POS can't print until it's started again (from the desktop shortcut, or by restarting "
    "the PC).";

// Runs the tray with facility f on the calling thread until it has gone
// (after Done). When the icon cannot be shown it returns that error at once;
// the program then goes on without a tray.
Error Run(const Options& o, Facility& f, const Desktop& d);

#ifdef _WIN32
// The same with the Win32 notification-area facility and the platform's
// Open and Confirm (tray_windows.cpp).
Error Run(const Options& o);
#endif

}  // namespace tessary::tray
