#include "stop_running_windows.h"

#include <windows.h>

#include <thread>

#include "base/text.h"
#include "platform/handle_windows.h"

namespace tessary::app {

namespace {

using namespace std::chrono_literals;

// The single-instance guard's mutex exists for as long as a supervisor
// holds it. A mutex we may not open is someone's, so it counts as held.
bool guardHeld(const std::wstring& name) {
  platform::UniqueHandle h(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  return h || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::string pidText(DWORD pid) { return "the supervisor (pid " + std::to_string(pid) + ")"; }

}  // namespace

StopRunningResult StopRunning(const StopRunningOptions& o) {
  auto guardName = toWide(o.guardName);
  if (!guardName) return {1, "single-instance mutex: " + guardName.error().text()};
  const TimePoint windowDeadline = Clock::now() + o.windowWait;
  for (;;) {
    if (Clock::now() >= windowDeadline) {
      return {1, "a supervisor holds the single-instance guard but has no stop window after " +
                     formatDuration(o.windowWait)};
    }
    // Windows come and go without anything another process can wait on,
    // so a window still to come is looked for again every 100 ms.
    HWND w = ::FindWindowW(o.windowClass, nullptr);
    if (w == nullptr) {
      if (!guardHeld(*guardName)) return {0, "no supervisor is running in this session"};
      std::this_thread::sleep_for(100ms);
      continue;
    }
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    // Opened before it is asked, so that its end is seen whenever it comes.
    platform::UniqueHandle proc(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!proc) {
      DWORD err = ::GetLastError();
      if (!::IsWindow(w)) continue;  // it ended in between
      return {1, "cannot wait for " + pidText(pid) + ": " + failedCall(err).text()};
    }
    // The window may have gone, and its process id been reused, before
    // the process was opened.
    DWORD owner = 0;
    if (::GetWindowThreadProcessId(w, &owner) == 0 || owner != pid) continue;
    if (!::PostMessageW(w, WM_CLOSE, 0, 0)) {
      DWORD err = ::GetLastError();
      if (!::IsWindow(w)) continue;
      return {1, "cannot ask " + pidText(pid) + " to stop: " + failedCall(err).text()};
    }
    switch (::WaitForSingleObject(proc.get(), msUntil(Clock::now() + o.stopWait))) {
      case WAIT_OBJECT_0:
        return {0, pidText(pid) + " has stopped"};
      case WAIT_TIMEOUT:
        return {1, pidText(pid) + " did not stop within " + formatDuration(o.stopWait)};
      default:
        return {1, "cannot wait for " + pidText(pid) + ": " + failedCall(::GetLastError()).text()};
    }
  }
}

}  // namespace tessary::app
