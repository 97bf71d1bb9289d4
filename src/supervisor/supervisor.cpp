#include "supervisor/supervisor.h"

#include <algorithm>
#include <cstdio>

#include "base/random.h"
#include "base/reactor.h"
#include "base/text.h"
#include "logs/logger.h"
#include "protocol/session.h"
#include "supervisor/connections.h"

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

std::string commandText(const std::string& path, const std::vector<std::string>& args) {
  std::string out = path;
  for (const auto& a : args) out += " " + a;
  return out;
}

// Waits of the run task go through its reactor, when it has one, so that
// what is registered there is served meanwhile.
Selector selectorOn(Reactor* loop) {
  if (loop != nullptr) return Selector(*loop);
  return Selector();
}

}  // namespace

Error describeExit(const platform::WaitResult& w) {
  if (w.exited && w.code != 0) return Error::make(exitCodeText(w.code));
  if (w.err) return Error::wrapAs("ended (" + w.err.text() + ")", w.err);
  if (w.exited) return Error::make("exited with code 0");
  return Error::make(exitCodeText(-1));
}

Supervisor::Supervisor(Config config, platform::Launcher& launcher)
    : cfg_(std::move(config)), launcher_(launcher), backoff_(cfg_.Backoff.Min, cfg_.Backoff.Max) {
  counts_.since = std::chrono::system_clock::now();
}

Counts Supervisor::currentCounts() {
  std::lock_guard lk(mu_);
  return counts_;
}

void Supervisor::count(const std::function<void(Counts&)>& change) {
  std::lock_guard lk(mu_);
  change(counts_);
}

void Supervisor::logLine(const std::string& line) {
  if (cfg_.Log) cfg_.Log->log(line);
}

void Supervisor::update(const std::function<void(Status&)>& change) {
  Status copy;
  {
    std::lock_guard lk(mu_);
    change(status_);
    copy = status_;
  }
  if (cfg_.OnStatus) cfg_.OnStatus(copy);
}

Status Supervisor::currentStatus() {
  std::lock_guard lk(mu_);
  return status_;
}

std::shared_ptr<protocol::Session> Supervisor::currentSession() {
  std::lock_guard lk(mu_);
  return session_;
}

std::string Supervisor::currentToken() {
  std::lock_guard lk(mu_);
  return token_;
}

void Supervisor::Restart() {
  {
    std::lock_guard lk(mu_);
    restartAsked_ = true;
  }
  restartCh_.tryPut(true);
}

void Supervisor::restartRun(std::uint64_t run) {
  {
    std::lock_guard lk(mu_);
    if (run == 0 || run != run_) {
      run = 0;
    } else {
      restartAskedFor_ = run;
    }
  }
  if (run == 0) {
    logLine("the restart is not carried out: the agent that asked for it has ended");
    return;
  }
  restartCh_.tryPut(true);
}

bool Supervisor::takeRestart() {
  restartCh_.tryTake();
  std::lock_guard lk(mu_);
  if (!restartAsked_ && (restartAskedFor_ == 0 || restartAskedFor_ != run_)) return false;
  restartAsked_ = false;
  restartAskedFor_ = 0;
  return true;
}

bool Supervisor::restartPending() {
  std::lock_guard lk(mu_);
  return restartAsked_ || restartAskedFor_ != 0;
}

void Supervisor::Run(const Context& ctx) {
  struct StopOnExit {
    Supervisor* s;
    ~StopOnExit() {
      s->update([](Status& st) {
        std::string last = std::move(st.LastExit);
        st = Status{};
        st.State = StateStopped;
        st.LastExit = std::move(last);
      });
    }
  } stopOnExit{this};
  // Ends before the status turns "stopped": the listener closes once ctx
  // is cancelled, and every connection is closed after the last run.
  std::optional<AgentConnections> links;
  if (cfg_.Listener) {
    OpServices services;
    services.printing = cfg_.Printing;
    services.work = cfg_.Work;
    services.stop = cfg_.OnQuit;
    services.restart = [this](std::uint64_t run) { restartRun(run); };
    services.log = cfg_.Log;
    services.calls = printerCalls_;
    services.callsPerPrinter = cfg_.CallsPerPrinter;
    services.printAnswered = [this](const protocol::Reply& r) {
      auto now = std::chrono::system_clock::now();
      count([&](Counts& c) {
        if (!r.error) {
          ++c.prints;
          return;
        }
        ++c.printFailures;
        c.lastPrintError = r.error->Message;
        c.lastPrintErrorAt = now;
      });
    };
    links.emplace(static_cast<AgentGate&>(*this), cfg_, std::move(services));
  }
  AgentConnections* linksOrNone = links ? &*links : nullptr;

  for (;;) {
    auto started = cfg_.Now();
    RunResult r = runOnce(ctx, linksOrNone);
    if (ctx.done()) return;
    Duration ran = cfg_.Now() - started;
    Duration delay{};
    if (r.restartNow) {
      backoff_.Reset();
    } else {
      if (ran >= cfg_.StableAfter) backoff_.Reset();
      delay = backoff_.Next();
    }
    logLine("agent " + r.result.text() + " after " + formatDuration(roundDuration(ran, 1ms)) + "; restarting in " +
            formatDuration(delay));
    auto restartAt =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
    update([&](Status& st) {
      st.State = StateRestarting;
      st.PID = 0;
      st.Connected = false;
      st.AgentVersion.clear();
      st.DashboardURL.clear();
      st.LastExit = r.result.text();
      st.RestartAt = restartAt;
    });
    const TimePoint relaunchAt = Clock::now() + delay;
    Selector sel = selectorOn(cfg_.Loop);
    sel.watch(ctx);
    while (!ctx.done() && Clock::now() < relaunchAt) sel.wait(relaunchAt);
    if (ctx.done()) return;
  }
}

std::vector<std::string> Supervisor::launchEnv(const std::string& tok) {
  std::vector<std::string> env = cfg_.Env ? *cfg_.Env : launcher_.environment();
  if (!cfg_.PipePath.empty()) {
    env.push_back("TESSARY_PIPE=" + cfg_.PipePath);
    env.push_back("TESSARY_PIPE_TOKEN=" + tok);
  }
  return env;
}

Supervisor::RunResult Supervisor::runOnce(const Context& ctx, AgentConnections* links) {
  std::string tok = randomHex(32);
  {
    std::lock_guard lk(mu_);
    token_ = tok;
    connectedThisRun_ = false;
    run_ = ++runs_;
  }
  releaseSession(links);
  update([](Status& st) { st.State = StateStarting; });

  platform::LaunchOptions launch;
  launch.path = cfg_.Path;
  launch.args = cfg_.Args;
  launch.dir = cfg_.Dir;
  launch.env = launchEnv(tok);
  launch.output = cfg_.Output;
  launch.waitDelay = cfg_.WaitDelay;
  launch.reactor = cfg_.Loop;
  auto started = launcher_.start(launch);
  if (!started) {
    const Error& e = started.error();
    return {false, Error::wrapAs("failed to start (" + e.text() + ")", e)};
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);

  std::unique_ptr<platform::Tree> tree;
  if (auto t = launcher_.track(*proc)) {
    tree = std::move(*t);
  } else {
    logLine("warning: the agent's child processes won't be cleaned up: " + t.error().text());
  }
  // On every way out, in this order: the tree takes down whatever the agent
  // left behind; then its token and its processes admit nobody any more
  // and its session stops being current; then the process goes, which ends
  // the watching of it (also of one that never ended).
  struct EndOfRun {
    Supervisor* s;
    platform::Tree* tree;
    AgentConnections* links;
    ~EndOfRun() {
      if (tree) {
        tree->kill();
        tree->close();
      }
      s->forgetRun(links);
    }
  };
  {
    std::lock_guard lk(mu_);
    agentPid_ = proc->pid();
    agentTree_ = tree.get();
  }
  EndOfRun endOfRun{this, tree.get(), links};
  Running agent{*proc, tree.get()};

  // The process was created suspended so that it is in its tree before it
  // can start children of its own.
  if (Error e = proc->resume()) {
    proc->terminate(1);
    awaitExit(agent, cfg_.KillWait, true);
    return {false, Error::wrapAs("failed to start (" + e.text() + ")", e)};
  }

  std::uint32_t pid = proc->pid();
  logLine("agent started (pid " + std::to_string(pid) + "): " + commandText(cfg_.Path, cfg_.Args));
  {
    auto now = std::chrono::system_clock::now();
    std::lock_guard lk(mu_);
    ++counts_.launches;
    counts_.agentSince = now;
    counts_.missedPings = 0;
  }
  update([pid](Status& st) {
    st.State = StateRunning;
    st.PID = pid;
  });

  Slot<platform::WaitResult>& ended = proc->ended();
  Selector sel = selectorOn(cfg_.Loop);
  sel.watch(ctx);
  sel.watch(ended);
  sel.watch(restartCh_);
  TimePoint nextTick = Clock::now() + cfg_.PingEvery;
  // Only with the pipe is there anything to connect to.
  std::optional<TimePoint> warnAt;
  if (links) warnAt = Clock::now() + cfg_.ConnectWarning;
  std::int64_t misses = 0;
  for (;;) {
    if (auto w = ended.tryTake()) {
      count([](Counts& c) { ++c.crashes; });
      return {false, describeExit(*w)};
    }
    if (ctx.done()) {
      // No new connection while the agent stops.
      if (links) links->stopAccepting();
      stopAgent("stop", agent);
      return {false, Error::make("stopped")};
    }
    if (takeRestart()) {
      count([](Counts& c) { ++c.restarts; });
      logLine("restart requested");
      stopAgent("restart", agent);
      return {true, Error::make("was restarted on request")};
    }
    if (Clock::now() >= nextTick) {
      // A slow check lets at most one tick wait, as with a ticker whose
      // one-slot channel drops further ticks.
      nextTick += cfg_.PingEvery;
      if (pingCheck(ctx, misses)) {
        count([](Counts& c) { ++c.hangs; });
        logLine("agent seems hung; killing it");
        killAndWait(agent);
        return {false, Error::make("was killed after missing pings")};
      }
      auto now = Clock::now();
      while (nextTick + cfg_.PingEvery <= now) nextTick += cfg_.PingEvery;
      continue;
    }
    if (warnAt && Clock::now() >= *warnAt) {
      warnAt.reset();
      bool connected = false;
      {
        std::lock_guard lk(mu_);
        connected = connectedThisRun_;
      }
      if (!connected) logLine("warning: the agent has not connected within " + formatDuration(cfg_.ConnectWarning));
      continue;
    }
    sel.wait(warnAt ? std::min(nextTick, *warnAt) : nextTick);
  }
}

bool Supervisor::pingCheck(const Context& ctx, std::int64_t& misses) {
  auto s = currentSession();
  if (!s) return false;
  auto [pctx, cancel] = Context::withTimeout(ctx, cfg_.PingTimeout);
  auto r = s->Call(pctx, "ping", std::nullopt);
  cancel();
  if (r) {
    misses = 0;
    auto now = std::chrono::system_clock::now();
    count([&](Counts& c) {
      c.lastPing = now;
      c.missedPings = 0;
    });
    return false;
  }
  ++misses;
  count([&](Counts& c) { c.missedPings = misses; });
  logLine("agent didn't answer ping " + std::to_string(misses) + "/" + std::to_string(cfg_.PingMisses) + ": " +
          r.error().text());
  return misses >= cfg_.PingMisses;
}

// The agent's stop, step by step, each with its budget (a StopBy deadline
// cuts the first two, and the third to what is left):
//   1. ask:   the "shutdown" request, answered within ShutdownCallTimeout;
//   2. grace: the agent's own exit, within ShutdownGrace;
//   3. kill:  its tree killed, and its end awaited within KillWait.
// Without a session the first two are skipped; a request that fails (other
// than by the agent closing its connection) skips the grace.
void Supervisor::stopAgent(std::string_view reason, Running& agent) {
  update([](Status& st) { st.State = StateStopping; });
  // At the program's stop, how the agent ended is logged: by itself after
  // the request (and how long it took), or killed. (A restart's own line
  // follows a restart.)
  const bool tell = reason == "stop";
  auto s = currentSession();
  if (s) {
    const TimePoint asked = Clock::now();
    if (askShutdown(*s, reason)) {
      if (awaitExit(agent, cfg_.ShutdownGrace, false)) {
        if (tell) {
          logLine("agent exited by itself " + formatDuration(roundDuration(Clock::now() - asked, 1ms)) +
                  " after the shutdown request");
        }
        return;
      }
      logLine("agent didn't exit after shutdown; killing it");
    }
  }
  if (killAndWait(agent) && tell) {
    logLine(s ? "agent ended when killed"
              : "agent ended when killed: it was not connected, so it could not be asked to shut down");
  }
}

bool Supervisor::askShutdown(protocol::Session& s, std::string_view reason) {
  // Not derived from the loop's context: that one is already cancelled
  // when the whole program stops.
  auto [cctx, cancel] = Context::withDeadline(Context::background(), within(cfg_.ShutdownCallTimeout));
  // The agent is told the grace it will really get.
  Duration grace = cfg_.ShutdownGrace;
  if (auto by = stopDeadline()) {
    grace = std::clamp<Duration>(*by - Clock::now(), Duration::zero(), cfg_.ShutdownGrace);
  }
  std::int64_t graceMs = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  protocol::json::Table params{{"grace_ms", graceMs}, {"reason", std::string(reason)}};
  // A StopBy that comes while the agent has yet to answer cuts the wait
  // short; what is left of the time goes to the grace period.
  const bool hurriedBefore = hurried_.fired();
  auto watch = hurried_.watch(cancel);
  if (!hurriedBefore && hurried_.fired()) cancel();
  auto r = s.Call(cctx, "shutdown", protocol::json::Encodable(std::move(params)));
  hurried_.unwatch(watch);
  cancel();
  if (r || r.error().is(protocol::ErrClosed)) return true;
  if (!hurriedBefore && hurried_.fired() && r.error().is(ErrCanceled)) return true;
  logLine("shutdown request failed (" + r.error().text() + "); killing the agent");
  return false;
}

bool Supervisor::awaitExit(Running& agent, Duration d, bool killed) {
  const TimePoint end = Clock::now() + d;
  Slot<platform::WaitResult>& ended = agent.proc.ended();
  Selector sel = selectorOn(cfg_.Loop);
  sel.watch(ended);
  sel.watch(hurried_);
  for (;;) {
    if (ended.tryTake()) return true;
    TimePoint until = end;
    if (auto by = killed ? killDeadline() : stopDeadline(); by && *by < until) until = *by;
    if (Clock::now() >= until) return false;
    sel.wait(until);
  }
}

bool Supervisor::killAndWait(Running& agent) {
  if (agent.tree) {
    agent.tree->kill();
  } else {
    agent.proc.terminate(1);
  }
  if (awaitExit(agent, cfg_.KillWait, true)) return true;
  // Stuck where no kill reaches it (a driver): the run ends without it, and
  // the job still ends it if it ever can.
  logLine("warning: the agent did not end after it was killed; going on without waiting for it");
  return false;
}

void Supervisor::StopBy(TimePoint deadline) {
  {
    // The kill keeps KillReserve of the time given, or half of it when less
    // is given, so that a stop cut short still has time to ask first.
    Duration reserve = std::min<Duration>(cfg_.KillReserve, (deadline - Clock::now()) / 2);
    if (reserve < Duration::zero()) reserve = Duration::zero();
    std::lock_guard lk(mu_);
    if (!killBy_ || deadline < *killBy_) {
      killBy_ = deadline;
      stopBy_ = deadline - reserve;
    }
  }
  hurried_.fire();
}

std::optional<TimePoint> Supervisor::stopDeadline() {
  std::lock_guard lk(mu_);
  return stopBy_;
}

std::optional<TimePoint> Supervisor::killDeadline() {
  std::lock_guard lk(mu_);
  return killBy_;
}

TimePoint Supervisor::within(Duration d) {
  TimePoint t = Clock::now() + d;
  if (auto by = stopDeadline(); by && *by < t) t = *by;
  return t;
}

void Supervisor::forgetRun(AgentConnections* links) {
  {
    // What its agent asked and the loop did not take ends with it.
    std::lock_guard lk(mu_);
    run_ = 0;
    restartAskedFor_ = 0;
    token_.clear();
    agentPid_ = 0;
    agentTree_ = nullptr;
    counts_.agentSince.reset();
  }
  releaseSession(links);
}

void Supervisor::releaseSession(AgentConnections* links) {
  auto s = currentSession();
  if (!s) return;
  detach(s);
  if (links) {
    links->closeAfter(s, cfg_.ReadAfterExit);
  } else {
    s->Close();
  }
}

bool Supervisor::isAgentProcess(std::uint32_t pid) {
  std::lock_guard lk(mu_);
  return isAgentProcessLocked(pid);
}

bool Supervisor::isAgentProcessLocked(std::uint32_t pid) {
  // The tree's check is a quick query of the system, made under the lock so
  // that the run cannot close the tree meanwhile.
  if (agentPid_ == 0 || pid == 0) return false;
  return pid == agentPid_ || (agentTree_ && agentTree_->contains(pid));
}

bool Supervisor::admits(std::string_view token, std::optional<std::uint32_t> peer) {
  std::lock_guard lk(mu_);
  return admitsLocked(token, peer);
}

bool Supervisor::admitsLocked(std::string_view token, std::optional<std::uint32_t> peer) {
  if (token_.empty() || !tokenMatches(token, token_)) return false;
  return !peer || isAgentProcessLocked(*peer);
}

AgentGate::Admission Supervisor::attach(const std::shared_ptr<protocol::Session>& s, const helloParams& hello,
                                        std::string_view token, std::optional<std::uint32_t> peer) {
  std::string url = dashboardURL(hello.Port, hello.HTTPS);
  Status copy;
  std::uint64_t run = 0;
  {
    // The token, the process and the current session are tested and set in
    // one hold of the lock, the status with them: a run that ends
    // meanwhile, or a close that detaches it, cannot leave it attached or
    // shown connected.
    std::lock_guard lk(mu_);
    if (!admitsLocked(token, peer)) return {Admission::WrongToken};
    if (s->Done().fired()) return {Admission::Attached, run_};
    if (session_ && !session_->Done().fired()) return {Admission::Busy};
    session_ = s;
    connectedThisRun_ = true;
    run = run_;
    status_.Connected = true;
    status_.AgentVersion = hello.AgentVersion;
    status_.DashboardURL = url;
    copy = status_;
  }
  logLine("agent connected: version " + hello.AgentVersion + ", pid " + std::to_string(hello.PID));
  if (cfg_.OnStatus) cfg_.OnStatus(copy);
  return {Admission::Attached, run};
}

void Supervisor::detach(const std::shared_ptr<protocol::Session>& s) {
  Status copy;
  {
    std::lock_guard lk(mu_);
    if (!s || session_ != s) return;
    session_.reset();
    status_.Connected = false;
    copy = status_;
  }
  logLine("agent disconnected from the pipe");
  if (cfg_.OnStatus) cfg_.OnStatus(copy);
}

}  // namespace tessary::supervisor
