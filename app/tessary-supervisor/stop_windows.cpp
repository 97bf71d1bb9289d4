#include "stop_windows.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "base/slot.h"

namespace tessary::app {

namespace {

constexpr UINT kStopWindowMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"TessarySupervisorStopWindow";

// The console handler is a plain function, so the one active capture is
// reached through this pointer.
std::mutex gMu;
StopRequests* gActive = nullptr;
CancelFunc gCancel;
const Event* gFinished = nullptr;
Duration gEndWait{};

BOOL WINAPI consoleHandler(DWORD event) {
  CancelFunc cancel;
  const Event* finished = nullptr;
  Duration wait{};
  {
    std::lock_guard lk(gMu);
    if (!gActive) return FALSE;
    cancel = gCancel;
    finished = gFinished;
    wait = gEndWait;
  }
  cancel();
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once this returns.
      if (finished) finished->waitUntil(Clock::now() + wait);
      break;
    default:
      break;
  }
  return TRUE;
}

struct WindowState {
  CancelFunc cancel;
  const Event* finished;
  Duration endWait;
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* st = reinterpret_cast<WindowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_CLOSE:
      if (st) st->cancel();
      return 0;  // the window stays until the program takes it down
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp && st) {
        st->cancel();
        // The session ends, and this process with it, once this returns.
        if (st->finished) st->finished->waitUntil(Clock::now() + st->endWait);
      }
      return 0;
    case kStopWindowMessage:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

StopRequests::StopRequests(CancelFunc cancel, const Event* finished, Duration endWait)
    : cancel_(std::move(cancel)), finished_(finished), endWait_(endWait) {
  {
    std::lock_guard lk(gMu);
    gActive = this;
    gCancel = cancel_;
    gFinished = finished_;
    gEndWait = endWait_;
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);

  // The window is made on its own thread; wait until it exists or failed.
  Slot<Error> ready;
  thread_ = std::jthread([this, &ready](std::stop_token st) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, kClassName, L"Tessary supervisor", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (!hwnd) {
      ready.tryPut(Error::wrap("stop window", Error::system(GetLastError())));
      return;
    }
    WindowState state{cancel_, finished_, endWait_};
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
    hwnd_ = hwnd;
    ready.tryPut(Error());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  windowError_ = ready.take();
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  {
    std::lock_guard lk(gMu);
    if (gActive == this) {
      gActive = nullptr;
      gCancel = nullptr;
      gFinished = nullptr;
    }
  }
  if (hwnd_) PostMessageW(static_cast<HWND>(hwnd_), kStopWindowMessage, 0, 0);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessary::app
