// -status across processes, without a thread of the supervisor's own.
//
// The asking process finds the running supervisor by its stop window,
// keeps to windows of its own user and logon session, and sends it
// WM_COPYDATA: a random nonce, with the handle of a message-only window of
// its own. The supervisor answers on its main thread's message loop, which
// serves the stop window anyway: it checks that the asking window too
// belongs to its own user and session, then sends its status line back to
// that window with WM_COPYDATA, the nonce first. The asker's wait for its
// own send takes that message in, so the answer has arrived when the send
// returns. Whatever another user runs can neither ask nor answer, and an
// answer without the nonce is not taken.
//
// Windows only. AnswerStatusRequest runs on the thread of the stop window;
// QueryStatus on the asking thread, which it makes a window on.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "health.h"
#include "platform/instance.h"
#include "stop_windows.h"

namespace tessary::app {

// The stop window's part: a WM_COPYDATA that is a status request from a
// process of this user and session is answered with status(). TRUE when it
// was answered.
LRESULT AnswerStatusRequest(HWND self, WPARAM wp, LPARAM lp, const std::function<Expected<std::string>()>& status);

struct StatusQueryOptions {
  // What finds the running supervisor; tests use names of their own.
  const wchar_t* windowClass = kStopWindowClass;
  std::string_view guardName = platform::kInstanceMutexName;
  // The program's file name: how the pid of a supervisor that holds the
  // guard without a window is found.
  const wchar_t* imageName = L"tessary-supervisor.exe";
  // The whole query: a supervisor that has just started holds its guard a
  // moment before its window exists, and is looked for again meanwhile.
  Duration budget = std::chrono::seconds(2);
};

// The state of the supervisor that runs in this logon session: its own
// answer, kNoSupervisor, or kNotAnswering with the reason and, when it can
// be found, its pid.
struct StatusQueryResult {
  Health health;
  // The answer's line as the supervisor sent it; empty without one.
  std::string line;
};
StatusQueryResult QueryStatus(const StatusQueryOptions& options = {});

}  // namespace tessary::app
