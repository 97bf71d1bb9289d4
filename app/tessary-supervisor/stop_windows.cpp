#include "stop_windows.h"

#include <mutex>

#include "status_windows.h"

namespace tessary::app {

namespace {

// The console handler is a plain function, so the one active capture's
// hooks are reached through these; the handler copies them, so they stay
// usable after the capture ended.
std::mutex gMu;
bool gActive = false;
std::function<void(std::string_view)> gCancel;
std::function<void(std::string_view)> gConsoleEnd;

BOOL WINAPI consoleHandler(DWORD event) {
  std::function<void(std::string_view)> cancel, end;
  {
    std::lock_guard lk(gMu);
    if (!gActive) return FALSE;
    cancel = gCancel;
    end = gConsoleEnd;
  }
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::string_view why = event == CTRL_CLOSE_EVENT ? kStopByConsoleClosed : kStopBySessionEnd;
      // The system ends the process once this returns, or a few seconds
      // after the event in any case.
      if (end) {
        end(why);
      } else {
        cancel(why);
      }
      break;
    }
    case CTRL_BREAK_EVENT:
      cancel(kStopByCtrlBreak);
      break;
    default:
      cancel(kStopByCtrlC);
      break;
  }
  return TRUE;
}

}  // namespace

StopRequests::StopRequests(StopHooks hooks) : hooks_(std::move(hooks)) {
  {
    std::lock_guard lk(gMu);
    gActive = true;
    gCancel = hooks_.cancel;
    gConsoleEnd = hooks_.consoleEnd;
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopRequests::~StopRequests() {
  release();
  window_.reset();
}

Error StopRequests::openWindow() {
  auto w = platform::CreateHiddenWindow(kStopWindowClass, L"Tessary supervisor", this);
  if (!w) return Error::wrap("stop window", w.error());
  window_ = std::move(*w);
  // A supervisor started elevated is still asked by -status run with less;
  // whose the section it names is, is checked before it is answered. WM_CLOSE
  // keeps the system's filter: a stop is not let in from below.
  ChangeWindowMessageFilterEx(window_.get(), WM_COPYDATA, MSGFLT_ALLOW, nullptr);
  return {};
}

void StopRequests::release() {
  if (!active_.exchange(false)) return;
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard lk(gMu);
  gActive = false;
  gCancel = nullptr;
  gConsoleEnd = nullptr;
}

LRESULT StopRequests::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      if (active_) hooks_.cancel(wp == kStopRunningAsks ? kStopByStopRunning : kStopByClose);
      return 0;  // the window stays until the program takes it down
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_COPYDATA:
      return AnswerStatusRequest(hwnd, wp, lp, hooks_.status);
    case WM_ENDSESSION:
      if (wp && active_) {
        // The Restart Manager closes programs the same way, and says so.
        std::string_view why = (lp & ENDSESSION_CLOSEAPP) ? kStopByRestartManager : kStopBySessionEnd;
        // The session ends, and this process with it, once this returns.
        if (hooks_.sessionEnd) {
          hooks_.sessionEnd(why, (lp & ENDSESSION_CLOSEAPP) != 0);
        } else {
          hooks_.cancel(why);
        }
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace tessary::app
