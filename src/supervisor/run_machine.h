// The agent's run as one state machine: which state the run is in, the
// events it reacts to, and the one deadline it waits for next. It does
// nothing itself: every event it is given returns the actions to carry
// out, in order (launch, kill, ping, ask for the shutdown, log, count, show
// a status), and the caller reports their outcomes back as events. So its
// whole life can be driven with a made-up clock.
//
// Owned and used by one task, the run's loop; not thread-safe.
//
//   state     event                       next state: actions
//   starting  launched                    running: log, count, show running
//                                           (a stop asked meanwhile: its stop at once)
//             failed to start             waiting: end run, log, show restarting
//             created, not resumed        killing: terminate (its end is not logged)
//   running   exited                      waiting: count crash, end run, log, show restarting
//             stop asked                  asking: show stopping, ask shutdown;
//                                           without a session killing: kill
//             restart asked               the same with reason "restart"; taken only
//                                           while no ping is under way
//             deadline: the tick          running: ping (with a session)
//             ping answered               running: misses cleared
//             ping missed, or deadline    running: miss counted and logged; the
//               with the ping unanswered    PingMisses-th: killing: log hung, kill
//             deadline: connect warning   running: warned once, unless connected
//   asking    answered, or closed         grace: until ShutdownGrace
//             failed                      killing: log, kill
//             deadline                    killing: log, kill
//             StopBy                      grace: what is left of the time
//             exited                      waiting: log at a stop, end run
//   grace     exited                      waiting: log at a stop, end run
//             deadline                    killing: log, kill
//   killing   exited                      waiting: log at a stop, end run
//             deadline (KillWait)         waiting: warning, end run
//   waiting   deadline (the delay)        starting: new run, show starting, launch
//             stop asked                  stopped
//
// "waiting" is "stopped" instead once a stop was asked, also when it came
// during a restart's stop. A StopBy, in any state, bounds the stop: asking
// and grace end KillReserve before its deadline, the kill's wait at it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "supervisor/backoff.h"
#include "supervisor/config.h"

namespace tessary::supervisor {

// The text of a run result for the outcome of waiting for the agent.
Error describeExit(const platform::WaitResult& w);

enum class RunState {
  Starting,          // a launch is being made
  Running,           // the agent runs; pinged while it has a session
  Asking,            // the agent was asked to shut down and has yet to answer
  Grace,             // it answered, and has its grace to exit by itself
  Killing,           // its tree was killed; its end is awaited
  WaitingToRestart,  // the run is over; the next launch is due at the deadline
  Stopped,           // the run is over and no other follows
};
std::string_view runStateName(RunState s);

struct RunEvent {
  enum class Kind {
    Launched,           // the agent runs (pid)
    LaunchFailed,       // it could not be started (error)
    ResumeFailed,       // it was created but could not be let run (error)
    Exited,             // its process ended (exit)
    RestartAsked,       // by the tray, or by its own agent for its own run
    StopAsked,          // the program stops
    StopBy,             // the stop must be over by `deadline`, asked at `at`
    HelloAdmitted,      // the run's agent said hello and was attached
    ConnectionClosed,   // its session was detached
    PingAnswered,
    PingMissed,         // answered with an error, or not in time (error)
    PingSkipped,        // there was no session to ping after all
    ShutdownAnswered,   // the shutdown call's outcome (error, when it failed)
    DeadlineReached,
  };
  Kind kind;
  std::uint32_t pid = 0;
  platform::WaitResult exit{};
  Error error;
  TimePoint deadline{};
  TimePoint at{};

  static RunEvent of(Kind k) { return RunEvent{k}; }
  static RunEvent failed(Kind k, Error e) {
    RunEvent ev{k};
    ev.error = std::move(e);
    return ev;
  }
};

// What the counts learn from the run.
enum class RunCount { Launched, Crashed, Restarted, Hung, PingAnswered, PingMissed };

// What a status change shows.
enum class RunShow { Starting, Running, Stopping, Restarting };

struct RunAction {
  enum class Kind {
    NewRun,         // a new token and run number; the last session released
    Launch,         // start the agent; answered by Launched / LaunchFailed / ResumeFailed
    Kill,           // its tree, or the process alone when untracked
    Terminate,      // the process alone, with code 1
    Ping,           // a "ping" call, its write bounded by `deadline`
    DropPing,       // the ping under way is no longer waited for
    AskShutdown,    // "shutdown" with `graceMs` and the reason `text`, its write bounded by `deadline`
    DropShutdown,   // the shutdown call is no longer waited for
    StopAccepting,  // no new connection while the agent stops
    EndRun,         // the tree swept, the run forgotten, the process gone
    Log,            // the line `text`
    Count,          // `count` (with `misses` for PingMissed)
    Show,           // `show` (with `pid`; with `text` and `delay` for Restarting)
  };
  Kind kind;
  std::string text;
  std::int64_t graceMs = 0;
  TimePoint deadline{};
  RunCount count = RunCount::Launched;
  std::int64_t misses = 0;
  RunShow show = RunShow::Starting;
  std::uint32_t pid = 0;
  Duration delay{};

  friend bool operator==(const RunAction&, const RunAction&) = default;
};

class RunMachine {
 public:
  // cfg gives the timings and measures how long a run lasted (Config::Now);
  // it must outlive the machine. withPipe: the agent has a pipe to connect
  // to, so an agent that never does is warned about.
  RunMachine(const Config& cfg, bool withPipe);

  // The first launch.
  std::vector<RunAction> begin(TimePoint now);
  // Every transition: the event, at now.
  std::vector<RunAction> on(const RunEvent& e, TimePoint now);

  RunState state() const { return state_; }
  // When DeadlineReached is due; none: only an event moves the machine.
  std::optional<TimePoint> deadline() const;
  // Whether a restart asked now would be taken: only while the agent runs,
  // and not while it is being pinged (a check finishes first, as a restart
  // and an exit that come during it are then taken in their order).
  bool takesRestart() const { return state_ == RunState::Running && !pinging_; }
  // Whether a ping's answer is awaited.
  bool pinging() const { return pinging_; }

 private:
  using Actions = std::vector<RunAction>;
  void startRun(TimePoint now, Actions& out);
  void launched(std::uint32_t pid, TimePoint now, Actions& out);
  void running(const RunEvent& e, TimePoint now, Actions& out);
  void pingDone(std::optional<Error> missed, TimePoint now, Actions& out);
  void beginStop(std::string reason, TimePoint now, Actions& out);
  void askingEnds(TimePoint now, Actions& out);
  void kill(TimePoint now, Actions& out);
  // The run is over: to waiting (or stopped, after a stop asked).
  void endRun(TimePoint now, Actions& out);
  // A StopBy's deadlines, the earliest one given counting.
  void stopBy(TimePoint deadline, TimePoint at);
  // now + d, no later than the StopBy deadline for asking and grace.
  TimePoint within(TimePoint now, Duration d) const;
  static void log(Actions& out, std::string line);

  const Config& cfg_;
  const bool withPipe_;
  RunState state_ = RunState::Starting;
  supervisor::Backoff backoff_;

  // The state's own deadline: the restart's, the asking's, the grace's, the
  // kill wait's. Running has its ping tick (or the ping's answer) and the
  // connect warning instead.
  std::optional<TimePoint> until_;
  // Set by StopBy: when asking and grace must end, and when the wait for a
  // kill ends.
  std::optional<TimePoint> stopBy_, killBy_;
  bool stopAsked_ = false;

  // The run under way.
  TimePoint measuredStart_{};
  Error result_;
  bool restartNow_ = false;
  bool session_ = false, connected_ = false;
  TimePoint nextTick_{};
  std::optional<TimePoint> warnAt_;
  bool pinging_ = false;
  TimePoint pingBy_{};
  std::int64_t misses_ = 0;

  // The stop under way: whether its end is logged (the program's stop),
  // whether the agent had a session to be asked through, and when it was
  // asked; a kill that is not the stop's (a launch that could not resume)
  // is not logged.
  bool tell_ = false, hadSession_ = false, quietKill_ = false;
  TimePoint askedAt_{};
};

}  // namespace tessary::supervisor
