// Turns the system's requests to stop into one cancellation.
//
// A console program hears Ctrl+C, Ctrl+Break and the console's close,
// log-off and shutdown events through its control handler. This program
// usually has no console, so it also keeps a hidden top-level window that
// hears WM_CLOSE (what `taskkill` without /f sends to every top-level
// window) and the session's end (WM_QUERYENDSESSION, WM_ENDSESSION). Every
// one of them stops the program. Where the system ends the process soon
// after the event's handler returns (console close, log-off, shutdown),
// the handler first lets the program finish a stop cut to fit the time
// the system allows. A session end that is cancelled (WM_ENDSESSION with
// FALSE) changes nothing.
//
// The same window answers -status (status_windows.h), from the same
// thread, so asking costs the program no thread of its own.
//
// Created on the main thread, whose message loop serves the window; the
// console handler runs on a thread of the system's.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/handle_windows.h"
#include "platform/window_windows.h"

namespace tessary::app {

// The class of the hidden window that hears stop requests. Installers find
// a running supervisor by it (-stop-running), so it never changes.
inline constexpr wchar_t kStopWindowClass[] = L"TessarySupervisorStopWindow";

// Why the program stops, in words, as its log says after "stopping: ".
inline constexpr std::string_view kStopByTrayQuit = "Quit in the tray menu";
inline constexpr std::string_view kStopByClose = "asked to close (WM_CLOSE)";
inline constexpr std::string_view kStopByStopRunning = "-stop-running";
inline constexpr std::string_view kStopBySessionEnd = "the Windows session is ending";
inline constexpr std::string_view kStopByRestartManager = "an installer's Restart Manager closes it";
inline constexpr std::string_view kStopByCtrlC = "Ctrl+C";
inline constexpr std::string_view kStopByCtrlBreak = "Ctrl+Break";
inline constexpr std::string_view kStopByConsoleClosed = "the console window closed";
inline constexpr std::string_view kStopByAgent = "the agent asked to stop the service";

// What -stop-running puts in WM_CLOSE's otherwise unused wParam, so that
// the log can tell an installer's stop from a taskkill. It only names the
// asker; it grants nothing.
inline constexpr WPARAM kStopRunningAsks = 0x54535450;  // "TSTP"

struct StopHooks {
  // Cancels the stop context, with the reason: Ctrl+C, Ctrl+Break,
  // WM_CLOSE.
  std::function<void(std::string_view why)> cancel;
  // Instead of cancel where the system ends the process soon after the
  // handler returns (the console's close, log-off and shutdown events, and
  // WM_ENDSESSION); each stops the program within the time the system
  // allows and returns once it has stopped in order or that bound has
  // passed. consoleEnd runs on the system's console-handler thread, even
  // after start-up has returned; sessionEnd runs on the window's thread,
  // inside its message loop, and is told whether it is an installer's
  // Restart Manager that closes the program (ENDSESSION_CLOSEAPP), which
  // allows more time than the end of a session.
  std::function<void(std::string_view why)> consoleEnd;
  std::function<void(std::string_view why, bool closeApp)> sessionEnd;
  // The line -status prints, from the newest status; runs on the window's
  // thread. Without it no status request is answered.
  std::function<Expected<std::string>()> status;
};

class StopRequests final : platform::WindowHandler {
 public:
  // Captures the console's events at once.
  explicit StopRequests(StopHooks hooks);
  // Ends the capture and destroys the window (on the thread that made it).
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Makes the hidden window on the calling thread, which must then serve
  // its messages. Made after the agent's launch has begun: on a cold
  // desktop a first window can take seconds.
  Error openWindow();

  // Ends the capture: no request reaches the program any more. Any thread;
  // also from inside one of the handlers.
  void release();

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;

  StopHooks hooks_;
  std::atomic<bool> active_{true};
  platform::UniqueWindow window_;
};

}  // namespace tessary::app
