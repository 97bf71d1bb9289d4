// Turns the system's requests to stop into one cancellation.
//
// A console program hears Ctrl+C, Ctrl+Break and the console's close,
// log-off and shutdown events through its control handler. This program
// usually has no console, so it also keeps a hidden top-level window that
// hears WM_CLOSE (what `taskkill` without /f sends) and the session's end
// (WM_QUERYENDSESSION, WM_ENDSESSION). Every one of them cancels the stop
// context. Where the system ends the process soon after the event returns
// (console close, log-off, shutdown), the handler first waits, bounded, for
// the program to finish stopping the agent.
//
// Created and destroyed on the main thread; the window lives on a thread of
// its own, owned and joined by this object.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"

namespace tessary::app {

class StopRequests {
 public:
  // cancel: cancels the stop context. finished: fires when the program has
  // stopped the agent and may end. endWait bounds the waits described above.
  StopRequests(CancelFunc cancel, const Event* finished, Duration endWait);
  // Ends the capture: no more stop requests reach the program.
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // The window could not be made (no desktop, as under Wine without a
  // display): only console events are heard.
  const Error& windowError() const { return windowError_; }

 private:

  CancelFunc cancel_;
  const Event* finished_;
  Duration endWait_;
  Error windowError_;
  void* hwnd_ = nullptr;
  std::jthread thread_;
};

}  // namespace tessary::app
