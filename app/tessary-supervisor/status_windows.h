// -status across processes, without a thread of the supervisor's own.
//
// The asking process makes a small shared section of its own (owned by its
// user, open to that user alone, under a random name in the session's
// namespace), finds the candidate supervisors by their stop windows, and
// believes only one whose process runs this very program at an integrity
// level not below its own (peer_windows.h). It sends that window
// WM_COPYDATA: a random nonce and the section's name. The supervisor
// answers on its main thread's message loop, which serves the stop window
// anyway: it opens the section, checks that its owner is its own user and
// that it is plain memory (a view of a file could make writing it wait on
// a disk or a network), and writes the nonce and its status line into it,
// then returns. It sends nothing to anyone and waits on nobody, so no
// number of askers, and no asker that never takes a message, can hold the
// window: each request costs a few system calls. When the asker's send
// returns, the answer is in its section; an answer without the nonce is
// not taken, and the line printed is the asker's own encoding of what it
// decoded, never the text it received.
//
// Windows only. AnswerStatusRequest runs on the thread of the stop window;
// QueryStatus on the asking thread.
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

// The stop window's part: a WM_COPYDATA that is a status request whose
// section is this user's is answered with status(). TRUE when it was
// answered.
LRESULT AnswerStatusRequest(HWND self, WPARAM wp, LPARAM lp, const std::function<Expected<std::string>()>& status);

struct StatusQueryOptions {
  // What finds the running supervisor; tests use names of their own.
  const wchar_t* windowClass = kStopWindowClass;
  std::string_view guardName = platform::kInstanceMutexName;
  // The program a window's process must run to be believed; empty: this
  // program.
  std::string image;
  // Also believed, when set: a process whose file has this name (what
  // -stop-running asks from an installer's copy of the program).
  std::string alsoNamed;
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
  // The answer's line as this process encodes what it decoded; empty
  // without an answer.
  std::string line;
};
StatusQueryResult QueryStatus(const StatusQueryOptions& options = {});

}  // namespace tessary::app
