// The supervisor in the notification area: an icon whose colour follows
// the agent's state, a tooltip, and a menu with a status line and four
// commands (open the dashboard, restart the agent, open the log folder,
// quit).
//
// The tray learns about the agent only from status snapshots on a queue
// and acts on the program only through two hooks, restart and quit. It
// lives on the thread that serves the program's windows (the main thread),
// which Run takes over until the tray has gone: a new snapshot, and the end
// of the supervision loop, wake that thread through the tray's window, and
// the icon, tooltip and menu change there and nowhere else.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/slot.h"
#include "supervisor/status.h"
#include "tray/facility.h"

namespace tessary::tray {

// What start-up hands to the tray.
struct Options {
  // Snapshots of the supervisor's state; a new one replaces one not yet
  // taken, so the tray always gets the newest. Any task may put one.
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
  // Takes the tray's lines for the program's log (the icon that does not
  // come, and when it does); none when empty.
  std::function<void(const std::string& line)> Log;
  // While the notification area refuses the icon (at log-on Explorer may
  // still be starting), it is tried again this often, and at every new
  // taskbar, for this long after the first refusal. After that the program
  // runs without an icon until the system announces a new taskbar.
  Duration IconRetryEvery = std::chrono::seconds(5);
  Duration IconRetryFor = std::chrono::minutes(5);
};

// The tray's log lines.
inline constexpr std::string_view kIconRetrying = "warning: no tray icon yet, will retry: ";
inline constexpr std::string_view kIconHeadless = "warning: no tray icon, running headless: ";
inline constexpr std::string_view kIconShown = "tray icon shown";

// The desktop services behind the menu's commands (the platform's Open and
// Confirm on Windows).
struct Desktop {
  // Opens a folder or address with the user's default program.
  std::function<Error(const std::string& target)> Open;
  // A Yes/No question; true only for Yes. While it waits for the answer
  // the calling thread's messages are still served, as a message box does.
  std::function<bool(const std::string& title, const std::string& text)> Confirm;
};

// The question asked before quitting.
inline constexpr std::string_view kQuitTitle = "Tessary";
inline constexpr std::string_view kQuitQuestion =
    "Stop Tessary?\n\nThe POS can't print until it's started again (from the desktop shortcut, or by restarting "
    "the PC).";

// Runs the tray with facility f on the calling thread until it has gone
// (after Done); the desktop services are called on that thread too. A
// notification area that refuses the icon does not end it: the menu and
// the snapshots are kept up to date and the icon is tried again (see
// Options). Only when the tray's window cannot be made does it return that
// error at once; the program then goes on without a tray.
Error Run(const Options& o, Facility& f, const Desktop& d);

#ifdef _WIN32
// The same with the Win32 notification-area facility and the platform's
// Open and Confirm (tray_windows.cpp).
Error Run(const Options& o);
#endif

}  // namespace tessary::tray
