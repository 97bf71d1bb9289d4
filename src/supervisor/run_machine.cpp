#include "supervisor/run_machine.h"

#include <algorithm>

#include <cstdio>

#include "base/text.h"
#include "protocol/session.h"

namespace tessary::supervisor {

namespace {

std::string exitCodeText(std::int64_t code) {
  if (code > 0x7FFFFFFF) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(code));
    return std::string("exited with code ") + buf;
  }
  return "exited with code " + std::to_string(code);
}

using Kind = RunEvent::Kind;
using Do = RunAction::Kind;

std::string commandText(const std::string& path, const std::vector<std::string>& args) {
  std::string out = path;
  for (const auto& a : args) out += " " + a;
  return out;
}

RunAction act(Do kind) { return RunAction{kind}; }

RunAction counted(RunCount c, std::int64_t misses = 0) {
  RunAction a{Do::Count};
  a.count = c;
  a.misses = misses;
  return a;
}

RunAction shown(RunShow s) {
  RunAction a{Do::Show};
  a.show = s;
  return a;
}

TimePoint earliest(TimePoint t, std::optional<TimePoint> other) { return other && *other < t ? *other : t; }

}  // namespace

Error describeExit(const platform::WaitResult& w) {
  if (w.exited && w.code != 0) return Error::make(exitCodeText(w.code));
  if (w.err) return Error::wrapAs("ended (" + w.err.text() + ")", w.err);
  if (w.exited) return Error::make("exited with code 0");
  return Error::make(exitCodeText(-1));
}

std::string_view runStateName(RunState s) {
  switch (s) {
    case RunState::Starting: return "starting";
    case RunState::Running: return "running";
    case RunState::Asking: return "asking";
    case RunState::Grace: return "grace";
    case RunState::Killing: return "killing";
    case RunState::WaitingToRestart: return "waiting to restart";
    case RunState::Stopped: return "stopped";
  }
  return "?";
}

RunMachine::RunMachine(const Config& cfg, bool withPipe)
    : cfg_(cfg), withPipe_(withPipe), backoff_(cfg.Backoff.Min, cfg.Backoff.Max) {}

void RunMachine::log(Actions& out, std::string line) {
  RunAction a{Do::Log};
  a.text = std::move(line);
  out.push_back(std::move(a));
}

std::optional<TimePoint> RunMachine::deadline() const {
  if (state_ != RunState::Running) return until_;
  TimePoint next = pinging_ ? pingBy_ : nextTick_;
  return earliest(next, warnAt_);
}

std::vector<RunAction> RunMachine::begin(TimePoint now) {
  Actions out;
  startRun(now, out);
  return out;
}

void RunMachine::startRun(TimePoint, Actions& out) {
  state_ = RunState::Starting;
  until_.reset();
  measuredStart_ = cfg_.Now();
  result_ = {};
  restartNow_ = false;
  session_ = connected_ = pinging_ = false;
  warnAt_.reset();
  misses_ = 0;
  tell_ = hadSession_ = quietKill_ = false;
  out.push_back(act(Do::NewRun));
  out.push_back(shown(RunShow::Starting));
  out.push_back(act(Do::Launch));
}

// The whole table: each state's reaction to each event. What a state does
// not name leaves it as it is.
std::vector<RunAction> RunMachine::on(const RunEvent& e, TimePoint now) {
  Actions out;
  // In every state: the StopBy's deadlines are folded in, the session is
  // followed, and a stop asked is kept for the run's end.
  switch (e.kind) {
    case Kind::StopBy: stopBy(e.deadline, e.at); break;
    case Kind::HelloAdmitted: session_ = connected_ = true; break;
    case Kind::ConnectionClosed: session_ = false; break;
    case Kind::StopAsked:
      if (stopAsked_) return out;
      stopAsked_ = true;
      out.push_back(act(Do::StopAccepting));
      break;
    default: break;
  }

  switch (state_) {
    case RunState::Starting:
      // A stop asked meanwhile waits for the launch's outcome.
      if (e.kind == Kind::Launched) {
        launched(e.pid, now, out);
      } else if (e.kind == Kind::LaunchFailed) {
        result_ = Error::wrapAs("failed to start (" + e.error.text() + ")", e.error);
        endRun(now, out);
      } else if (e.kind == Kind::ResumeFailed) {
        result_ = Error::wrapAs("failed to start (" + e.error.text() + ")", e.error);
        quietKill_ = true;
        state_ = RunState::Killing;
        out.push_back(act(Do::Terminate));
        until_ = earliest(now + cfg_.KillWait, killBy_);
      }
      break;

    case RunState::Running: running(e, now, out); break;

    case RunState::Asking:
      switch (e.kind) {
        case Kind::Exited:
          out.push_back(act(Do::DropShutdown));
          askingEnds(now, out);
          break;
        case Kind::ShutdownAnswered:
          // A connection the agent closed is as good as an answer.
          if (!e.error || e.error.is(protocol::ErrClosed)) {
            state_ = RunState::Grace;
            until_ = within(now, cfg_.ShutdownGrace);
          } else {
            log(out, "shutdown request failed (" + e.error.text() + "); killing the agent");
            kill(now, out);
          }
          break;
        case Kind::StopBy:
          // A StopBy that comes while the agent has yet to answer cuts the
          // wait short (the loop cuts a write that waits too); what is left
          // of the time goes to the grace period.
          out.push_back(act(Do::DropShutdown));
          state_ = RunState::Grace;
          until_ = within(now, cfg_.ShutdownGrace);
          break;
        case Kind::DeadlineReached:
          out.push_back(act(Do::DropShutdown));
          log(out, "shutdown request failed (" + ErrDeadlineExceeded.text() + "); killing the agent");
          kill(now, out);
          break;
        default: break;
      }
      break;

    case RunState::Grace:
      switch (e.kind) {
        case Kind::Exited: askingEnds(now, out); break;
        case Kind::StopBy: until_ = earliest(*until_, stopBy_); break;
        case Kind::DeadlineReached:
          log(out, "agent didn't exit after shutdown; killing it");
          kill(now, out);
          break;
        default: break;
      }
      break;

    case RunState::Killing:
      switch (e.kind) {
        case Kind::Exited:
          if (tell_ && !quietKill_) {
            log(out, hadSession_
                         ? "agent ended when killed"
                         : "agent ended when killed: it was not connected, so it could not be asked to shut down");
          }
          endRun(now, out);
          break;
        case Kind::StopBy: until_ = earliest(*until_, killBy_); break;
        case Kind::DeadlineReached:
          // Stuck where no kill reaches it (a driver): the run ends without
          // it, and the job still ends it if it ever can.
          if (!quietKill_) log(out, "warning: the agent did not end after it was killed; going on without waiting for it");
          endRun(now, out);
          break;
        default: break;
      }
      break;

    case RunState::WaitingToRestart:
      if (e.kind == Kind::StopAsked) {
        state_ = RunState::Stopped;
        until_.reset();
      } else if (e.kind == Kind::DeadlineReached) {
        startRun(now, out);
      }
      break;

    case RunState::Stopped: break;
  }
  return out;
}

void RunMachine::launched(std::uint32_t pid, TimePoint now, Actions& out) {
  state_ = RunState::Running;
  until_.reset();
  log(out, "agent started (pid " + std::to_string(pid) + "): " + commandText(cfg_.Path, cfg_.Args));
  out.push_back(counted(RunCount::Launched));
  RunAction show = shown(RunShow::Running);
  show.pid = pid;
  out.push_back(show);
  nextTick_ = now + cfg_.PingEvery;
  // Only with the pipe is there anything to connect to.
  if (withPipe_) warnAt_ = now + cfg_.ConnectWarning;
  if (stopAsked_) beginStop("stop", now, out);
}

void RunMachine::running(const RunEvent& e, TimePoint now, Actions& out) {
  switch (e.kind) {
    case Kind::Exited:
      if (pinging_) out.push_back(act(Do::DropPing));
      pinging_ = false;
      out.push_back(counted(RunCount::Crashed));
      result_ = describeExit(e.exit);
      endRun(now, out);
      return;
    case Kind::StopAsked:
      // A ping under way is not waited for: the stop's own call follows.
      if (pinging_) out.push_back(act(Do::DropPing));
      pinging_ = false;
      result_ = Error::make("stopped");
      beginStop("stop", now, out);
      return;
    case Kind::RestartAsked:
      out.push_back(counted(RunCount::Restarted));
      log(out, "restart requested");
      result_ = Error::make("was restarted on request");
      restartNow_ = true;
      beginStop("restart", now, out);
      return;
    case Kind::PingAnswered:
      if (pinging_) pingDone(std::nullopt, now, out);
      return;
    case Kind::PingMissed:
      if (pinging_) pingDone(e.error, now, out);
      return;
    case Kind::PingSkipped:
      if (pinging_) {
        pinging_ = false;
        while (nextTick_ + cfg_.PingEvery <= now) nextTick_ += cfg_.PingEvery;
      }
      return;
    case Kind::DeadlineReached:
      if (pinging_ && now >= pingBy_) {
        out.push_back(act(Do::DropPing));
        pingDone(ErrDeadlineExceeded, now, out);
        if (state_ != RunState::Running) return;
      }
      if (!pinging_ && now >= nextTick_) {
        nextTick_ += cfg_.PingEvery;
        if (session_) {
          pinging_ = true;
          pingBy_ = now + cfg_.PingTimeout;
          RunAction ping{Do::Ping};
          ping.deadline = pingBy_;
          out.push_back(ping);
        } else {
          while (nextTick_ + cfg_.PingEvery <= now) nextTick_ += cfg_.PingEvery;
        }
      }
      if (warnAt_ && now >= *warnAt_) {
        warnAt_.reset();
        if (!connected_) log(out, "warning: the agent has not connected within " + formatDuration(cfg_.ConnectWarning));
      }
      return;
    default: return;
  }
}

void RunMachine::pingDone(std::optional<Error> missed, TimePoint now, Actions& out) {
  pinging_ = false;
  if (!missed) {
    misses_ = 0;
    out.push_back(counted(RunCount::PingAnswered));
  } else {
    ++misses_;
    out.push_back(counted(RunCount::PingMissed, misses_));
    log(out, "agent didn't answer ping " + std::to_string(misses_) + "/" + std::to_string(cfg_.PingMisses) + ": " +
                 missed->text());
    if (misses_ >= cfg_.PingMisses) {
      out.push_back(counted(RunCount::Hung));
      log(out, "agent seems hung; killing it");
      result_ = Error::make("was killed after missing pings");
      tell_ = false;
      kill(now, out);
      return;
    }
  }
  // A slow check lets at most one tick wait, as with a ticker whose
  // one-slot channel drops further ticks.
  while (nextTick_ + cfg_.PingEvery <= now) nextTick_ += cfg_.PingEvery;
}

// The agent's stop, step by step, each with its budget (a StopBy deadline
// cuts the first two, and the third to what is left): asking, the
// "shutdown" request answered within ShutdownCallTimeout; grace, the
// agent's own exit within ShutdownGrace; killing, its tree killed and its
// end awaited within KillWait. Without a session the first two are skipped;
// a request that fails (other than by the agent closing its connection)
// skips the grace.
void RunMachine::beginStop(std::string reason, TimePoint now, Actions& out) {
  out.push_back(shown(RunShow::Stopping));
  // At the program's stop, how the agent ended is logged: by itself after
  // the request (and how long it took), or killed. (A restart's own line
  // follows a restart.)
  tell_ = reason == "stop";
  hadSession_ = session_;
  if (!session_) {
    kill(now, out);
    return;
  }
  state_ = RunState::Asking;
  askedAt_ = now;
  until_ = within(now, cfg_.ShutdownCallTimeout);
  // The agent is told the grace it will really get.
  Duration grace = cfg_.ShutdownGrace;
  if (stopBy_) grace = std::clamp<Duration>(*stopBy_ - now, Duration::zero(), cfg_.ShutdownGrace);
  RunAction ask{Do::AskShutdown};
  ask.text = std::move(reason);
  ask.graceMs = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  ask.deadline = *until_;
  out.push_back(std::move(ask));
}

// The agent ended by itself while it was being asked to, or in its grace.
void RunMachine::askingEnds(TimePoint now, Actions& out) {
  if (tell_) {
    log(out, "agent exited by itself " + formatDuration(roundDuration(now - askedAt_, std::chrono::milliseconds(1))) +
                 " after the shutdown request");
  }
  endRun(now, out);
}

void RunMachine::kill(TimePoint now, Actions& out) {
  state_ = RunState::Killing;
  out.push_back(act(Do::Kill));
  until_ = earliest(now + cfg_.KillWait, killBy_);
}

void RunMachine::endRun(TimePoint now, Actions& out) {
  out.push_back(act(Do::EndRun));
  pinging_ = false;
  if (stopAsked_) {
    state_ = RunState::Stopped;
    until_.reset();
    return;
  }
  Duration ran = cfg_.Now() - measuredStart_;
  Duration delay{};
  if (restartNow_) {
    backoff_.Reset();
  } else {
    if (ran >= cfg_.StableAfter) backoff_.Reset();
    delay = backoff_.Next();
  }
  log(out, "agent " + result_.text() + " after " + formatDuration(roundDuration(ran, std::chrono::milliseconds(1))) +
               "; restarting in " + formatDuration(delay));
  RunAction show = shown(RunShow::Restarting);
  show.text = result_.text();
  show.delay = delay;
  out.push_back(std::move(show));
  state_ = RunState::WaitingToRestart;
  until_ = now + delay;
}

void RunMachine::stopBy(TimePoint deadline, TimePoint at) {
  // The kill keeps KillReserve of the time given, or half of it when less
  // is given, so that a stop cut short still has time to ask first.
  Duration reserve = std::min<Duration>(cfg_.KillReserve, (deadline - at) / 2);
  if (reserve < Duration::zero()) reserve = Duration::zero();
  if (!killBy_ || deadline < *killBy_) {
    killBy_ = deadline;
    stopBy_ = deadline - reserve;
  }
}

TimePoint RunMachine::within(TimePoint now, Duration d) const { return earliest(now + d, stopBy_); }

}  // namespace tessary::supervisor
