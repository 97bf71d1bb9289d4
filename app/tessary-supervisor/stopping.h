// Every way the program is asked to stop comes here: the tray's Quit and the
// agent's "service.stop" (the quit), Ctrl+C, WM_CLOSE (what taskkill and
// -stop-running send), the console's close, log-off and shutdown events and
// the end of the session, the last ones with the time the whole stop must
// be over by. The stop's steps, in order:
//   1. the loop stops the agent: its shutdown request, its grace, the kill
//      (the asking, grace and killing states of the run's machine), cut to
//      fit `by`;
//   2. the loop returns; the agent's connections close, and what they read
//      and did not begin is dropped;
//   3. printing calls still running get kWorkLinger, and never go past `by`;
//   4. "supervisor stopped" is logged, and the stop requests, the
//      single-instance guard and the logs are let go (Program::finish).
//
// Threading: any task. Shared, because the console's handler runs on a
// thread of the system's and may still reach it after start-up has
// returned. Its lock is never held while the quit or the agent's stop is
// called; the log's own lock is held while the reason is written, so that
// closeLog cannot take the logger away meanwhile.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tessary::app {

using namespace std::chrono_literals;

// The stop's budget at the end of a Windows session (log-off, shutdown, the
// console window closed), when the system ends a program about 5 s after
// telling it, and a program without a visible window gets no more: the
// agent's stop (its shutdown request, grace, kill and the wait for it; the
// supervisor keeps part for the kill) gets kSessionEndAgent, printing calls
// still running and the last lines what is left of kSessionEndBudget.
inline constexpr Duration kSessionEndBudget = 4s;
inline constexpr Duration kSessionEndAgent = 3500ms;
// An installer's Restart Manager that closes the program to replace its
// files (ENDSESSION_CLOSEAPP) ends it only when it has not gone 30 s after
// asking: the agent gets its ordinary stop, which fits, and a print still
// running may finish in what is left.
inline constexpr Duration kRestartManagerBudget = 28s;

class Stopping {
 public:
  explicit Stopping(CancelFunc quit) : quit_(std::move(quit)) {}

  // A stop for `why` (in words, for the log: who or what asked). The first
  // request's reason is logged, "stopping: " and the reason; later ones
  // only cut the stop shorter.
  void request(std::string_view why, std::optional<TimePoint> by = std::nullopt);
  // A stop at the end of the session that began at t0.
  void requestForSessionEnd(std::string_view why, TimePoint t0) { request(why, t0 + kSessionEndBudget); }
  // A stop asked by an installer's Restart Manager at t0.
  void requestForInstaller(std::string_view why, TimePoint t0);
  // Whether printing calls still running may have all the time that is left.
  bool forInstaller();

  // Where the reason is logged; until closeLog.
  void setLog(std::function<void(const std::string&)> log);
  void closeLog() { setLog(nullptr); }

  // When the whole stop must be over; the end of time without a bound.
  TimePoint deadline();
  // Cuts the agent's stop to fit; set while the supervisor exists. A
  // deadline given before it was set is applied to it at once. Setting
  // another (or none) waits until a call to the one before has returned.
  void setAgentStop(std::function<void(TimePoint)> stopBy);

  // Fires when the stop's last step has run.
  Event finished;

 private:
  // Calls the agent's stop for the deadline `by`, outside the lock, which
  // lk holds on entry and on return.
  void applyLocked(std::unique_lock<std::mutex>& lk, TimePoint by);

  CancelFunc quit_;
  std::mutex m_;
  std::condition_variable idle_;
  bool asked_ = false;
  bool forInstaller_ = false;
  std::optional<TimePoint> until_;
  std::function<void(TimePoint)> agentBy_;
  int calling_ = 0;  // calls of agentBy_ under way
  std::mutex logMu_;
  std::function<void(const std::string&)> log_;
};

}  // namespace tessary::app
