#include "stop_running_windows.h"

#include <windows.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/peer_windows.h"

namespace tessary::app {

namespace {

using namespace std::chrono_literals;

// Windows come and go without anything another process can wait on, so a
// window still to come is looked for again this often.
constexpr Duration kLookAgain = 100ms;
// The exit code of a supervisor ended forcibly.
constexpr UINT kEndedCode = 1;

std::string pidText(DWORD pid) { return "the supervisor (pid " + std::to_string(pid) + ")"; }

// Ends the process and waits until it has gone: an empty Error then.
Error endProcess(HANDLE process, Duration wait) {
  if (!::TerminateProcess(process, kEndedCode)) {
    DWORD err = ::GetLastError();
    // A process that has ended meanwhile cannot be ended again.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
    return failedCall(err);
  }
  switch (::WaitForSingleObject(process, msUntil(Clock::now() + wait))) {
    case WAIT_OBJECT_0:
      return {};
    case WAIT_TIMEOUT:
      return Error::make("it was still there after " + formatDuration(wait));
    default:
      return failedCall(::GetLastError());
  }
}

// What is left once a supervisor has been ended: success when the guard is
// free, as it is as soon as its holder has gone.
StopRunningResult afterEnding(const StopRunningOptions& o, const std::string& what) {
  if (platform::SingleInstanceHeld(o.guardName)) {
    return {1, what + ", but a supervisor still holds the single-instance guard"};
  }
  return {0, what};
}

// A supervisor that holds the guard but has no window: the processes of
// the program's name in this session (other than this one) are ended.
StopRunningResult endWithoutWindow(const StopRunningOptions& o) {
  const std::string lost =
      "a supervisor holds the single-instance guard but has no stop window after " + formatDuration(o.windowWait);
  auto found = platform::findPeerProcesses(o.imageName);
  if (!found) return {1, lost + "; cannot list the processes: " + found.error().text()};
  const std::vector<DWORD>& candidates = *found;
  if (candidates.empty()) return {1, lost + ", and no " + fromWide(o.imageName) + " of this session was found"};
  std::string ended;
  for (DWORD pid : candidates) {
    platform::UniqueHandle proc(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    Error e2 = proc ? endProcess(proc.get(), o.endWait) : failedCall(::GetLastError());
    if (e2) return {1, lost + "; cannot end pid " + std::to_string(pid) + ": " + e2.text()};
    ended += (ended.empty() ? " " : ", ") + std::to_string(pid);
  }
  return afterEnding(o, lost + "; ended pid" + (candidates.size() > 1 ? "s" : "") + ended);
}

}  // namespace

StopRunningResult StopRunning(const StopRunningOptions& o) {
  const TimePoint windowDeadline = Clock::now() + o.windowWait;
  // What has been stopped so far, for the guard that is still held after.
  std::string stopped;
  for (;;) {
    std::optional<platform::PeerWindow> believed;
    for (const platform::PeerWindow& w : platform::findPeerWindows(o.windowClass)) {
      if (platform::checkProgram(w.pid, {.image = o.image, .alsoNamed = fromWide(o.imageName)}).empty()) {
        believed = w;
        break;
      }
    }
    if (!believed) {
      if (!platform::SingleInstanceHeld(o.guardName)) {
        if (!stopped.empty()) return {0, stopped};
        return {0, "no supervisor is running in this session", false};
      }
      if (Clock::now() >= windowDeadline) return endWithoutWindow(o);
      std::this_thread::sleep_for(kLookAgain);
      continue;
    }
    const platform::PeerWindow w = *believed;
    // Opened before it is asked, so that its end is seen whenever it comes.
    // Only to wait: the right to end it is asked for when it comes to that
    // (under Wine a handle that may end the process held meanwhile slows
    // its agent's stop by seconds).
    platform::UniqueHandle proc(::OpenProcess(SYNCHRONIZE, FALSE, w.pid));
    if (!proc) {
      DWORD err = ::GetLastError();
      if (!::IsWindow(w.hwnd)) continue;  // it ended in between
      return {1, "cannot wait for " + pidText(w.pid) + ": " + failedCall(err).text()};
    }
    // The window may have gone, and its process id been reused, before
    // the process was opened.
    DWORD owner = 0;
    if (::GetWindowThreadProcessId(w.hwnd, &owner) == 0 || owner != w.pid) continue;

    std::string why;
    if (!::PostMessageW(w.hwnd, WM_CLOSE, kStopRunningAsks, 0)) {
      DWORD err = ::GetLastError();
      if (!::IsWindow(w.hwnd)) continue;
      why = " could not be asked to stop (" + failedCall(err).text() + ")";
    } else {
      switch (::WaitForSingleObject(proc.get(), msUntil(Clock::now() + o.stopWait))) {
        case WAIT_OBJECT_0:
          // The guard goes with its holder; one still held is another's
          // to stop.
          stopped = pidText(w.pid) + " has stopped";
          if (!platform::SingleInstanceHeld(o.guardName)) return {0, stopped};
          continue;
        case WAIT_TIMEOUT:
          why = " did not stop within " + formatDuration(o.stopWait);
          break;
        default:
          return {1, "cannot wait for " + pidText(w.pid) + ": " + failedCall(::GetLastError()).text()};
      }
    }
    // The same process: its handle has been open all along. One that runs
    // elevated can be waited for but not ended from here.
    HANDLE own = ::GetCurrentProcess();
    HANDLE raw = nullptr;
    Error e = ::DuplicateHandle(own, proc.get(), own, &raw, PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 0)
                  ? Error()
                  : failedCall(::GetLastError());
    platform::UniqueHandle ender(raw);
    if (!e) e = endProcess(ender.get(), o.endWait);
    if (e) return {1, pidText(w.pid) + why + "; cannot end it: " + e.text()};
    return afterEnding(o, pidText(w.pid) + why + "; ended it");
  }
}

}  // namespace tessary::app
