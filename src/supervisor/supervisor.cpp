#include "supervisor/supervisor.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/random.h"
#include "base/reactor.h"
#include "base/text.h"
#include "logs/logger.h"
#include "protocol/session.h"
#include "supervisor/connections.h"

namespace tessary::supervisor {

Supervisor::Supervisor(Config config, platform::Launcher& launcher)
    : cfg_(std::move(config)), launcher_(launcher) {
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

struct Supervisor::Agent {
  const Context& ctx;
  AgentConnections* links;
  // The run under way (0 before the first), its process and its tree.
  std::uint64_t run = 0;
  std::unique_ptr<platform::Process> proc;
  std::unique_ptr<platform::Tree> tree;
  // The program's stop was seen (and handed to the machine).
  bool stopSeen = false;
  // Watches anew whenever what it watches changes; declared after the
  // process, whose end it watches, so that it goes first.
  std::unique_ptr<Selector> sel;
  // The call whose answer is awaited (0: none): its number among the
  // loop's calls, and the session and number it has there.
  std::uint64_t call = 0, calls = 0;
  std::shared_ptr<protocol::Session> callOn;
  std::int64_t callId = 0;
};

void Supervisor::Inbox::post(Posted p) {
  {
    std::lock_guard lk(m);
    q.push_back(std::move(p));
  }
  wake.tryPut(true);
}

std::optional<Supervisor::Posted> Supervisor::Inbox::take() {
  // Emptied before the queue is looked at: a post that comes after rings
  // again.
  wake.tryTake();
  std::lock_guard lk(m);
  if (q.empty()) return std::nullopt;
  Posted p = std::move(q.front());
  q.pop_front();
  return p;
}

struct Supervisor::Running {
  Supervisor& s;
  // Ends before the status turns "stopped": the listener closes once ctx
  // is cancelled, and every connection is closed after the last run.
  std::optional<AgentConnections> links;
  Agent* agent = nullptr;
  RunMachine* machine = nullptr;
  // A drive from inside the loop's wait is under way.
  bool driven = false;
  bool ended = false;
  explicit Running(Supervisor& sup) : s(sup) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Also when the loop is left without its end; by then the agent and the
  // machine, made after this, have gone.
  ~Running() {
    agent = nullptr;
    machine = nullptr;
    s.running_ = nullptr;
    s.endRunning(*this);
  }
};

void Supervisor::Run(const Context& ctx) {
  Running r(*this);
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
    r.links.emplace(static_cast<AgentGate&>(*this), cfg_, std::move(services));
  }

  Agent agent{ctx, r.links ? &*r.links : nullptr};
  // Through the run task's reactor, when it has one, so that what is
  // registered there (the agent's process and output, the pipe's accept)
  // is served while the loop waits.
  agent.sel = cfg_.Loop ? std::make_unique<Selector>(*cfg_.Loop) : std::make_unique<Selector>();
  watchFor(agent);
  RunMachine machine(cfg_, agent.links != nullptr);
  r.agent = &agent;
  r.machine = &machine;
  running_ = &r;
  carryOutAll(machine.begin(Clock::now()), machine, agent);
  drive(r, std::nullopt);
}

bool Supervisor::RunUntilStopped(TimePoint until) {
  Running* r = running_;
  if (!r || r->driven) return false;
  r->driven = true;
  drive(*r, until);
  r->driven = false;
  return r->ended;
}

void Supervisor::drive(Running& r, std::optional<TimePoint> until) {
  RunMachine& machine = *r.machine;
  Agent& agent = *r.agent;
  while (machine.state() != RunState::Stopped) {
    if (auto e = nextEvent(machine, agent)) {
      carryOutAll(machine.on(*e, Clock::now()), machine, agent);
      continue;
    }
    std::optional<TimePoint> wake = machine.deadline();
    if (until) {
      if (Clock::now() >= *until) return;
      if (!wake || *until < *wake) wake = until;
    }
    agent.sel->wait(wake);
  }
  endRunning(r);
}

void Supervisor::endRunning(Running& r) {
  if (std::exchange(r.ended, true)) return;
  if (r.agent) r.agent->links = nullptr;
  r.links.reset();
  update([](Status& st) {
    std::string last = std::move(st.LastExit);
    st = Status{};
    st.State = StateStopped;
    st.LastExit = std::move(last);
  });
}

void Supervisor::watchFor(Agent& agent) {
  Selector& sel = *agent.sel;
  sel.clear();
  // Once seen, the stop has nothing more to say.
  if (!agent.stopSeen) sel.watch(agent.ctx);
  sel.watch(inbox_->wake);
  sel.watch(restartCh_);
  if (agent.proc) sel.watch(agent.proc->ended());
}

std::optional<RunEvent> Supervisor::nextEvent(RunMachine& m, Agent& agent) {
  using Kind = RunEvent::Kind;
  if (agent.proc) {
    if (auto w = agent.proc->ended().tryTake()) {
      RunEvent e{Kind::Exited};
      e.exit = *w;
      return e;
    }
  }
  while (auto p = inbox_->take()) {
    switch (p->kind) {
      case Posted::Kind::StopBy: {
        RunEvent e{Kind::StopBy};
        e.deadline = p->deadline;
        e.at = p->at;
        return e;
      }
      case Posted::Kind::Hello:
        if (p->run == agent.run) return RunEvent::of(Kind::HelloAdmitted);
        break;
      case Posted::Kind::Closed:
        if (p->run == agent.run) return RunEvent::of(Kind::ConnectionClosed);
        break;
      case Posted::Kind::PingAnswer:
      case Posted::Kind::ShutdownAnswer:
        // Answers to calls no longer waited for are dropped.
        if (p->call == 0 || p->call != agent.call) break;
        agent.call = 0;
        agent.callOn.reset();
        if (p->kind == Posted::Kind::ShutdownAnswer) return RunEvent::failed(Kind::ShutdownAnswered, p->error);
        if (p->error) return RunEvent::failed(Kind::PingMissed, p->error);
        return RunEvent::of(Kind::PingAnswered);
    }
  }
  if (!agent.stopSeen && agent.ctx.done()) {
    agent.stopSeen = true;
    watchFor(agent);
    return RunEvent::of(Kind::StopAsked);
  }
  if (m.takesRestart() && takeRestart()) return RunEvent::of(Kind::RestartAsked);
  if (auto d = m.deadline(); d && Clock::now() >= *d) return RunEvent::of(Kind::DeadlineReached);
  return std::nullopt;
}

void Supervisor::carryOutAll(std::vector<RunAction> actions, RunMachine& m, Agent& agent) {
  std::deque<RunAction> todo(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
  while (!todo.empty()) {
    RunAction a = std::move(todo.front());
    todo.pop_front();
    if (auto back = carryOut(a, agent)) {
      // What came of it is heard before what the machine said next.
      auto more = m.on(*back, Clock::now());
      todo.insert(todo.begin(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
}

std::optional<RunEvent> Supervisor::carryOut(const RunAction& a, Agent& agent) {
  using Do = RunAction::Kind;
  switch (a.kind) {
    case Do::NewRun: {
      std::string tok = randomHex(32);
      {
        std::lock_guard lk(mu_);
        token_ = tok;
        run_ = ++runs_;
        agent.run = run_;
      }
      releaseSession(agent.links);
      return std::nullopt;
    }
    case Do::Launch: return launch(agent);
    case Do::Kill:
      if (agent.tree) {
        agent.tree->kill();
      } else if (agent.proc) {
        agent.proc->terminate(1);
      }
      return std::nullopt;
    case Do::Terminate:
      if (agent.proc) agent.proc->terminate(1);
      return std::nullopt;
    case Do::Ping: {
      auto [wctx, cancel] = Context::withDeadline(agent.ctx, a.deadline);
      const bool sent = callAgent(agent, Posted::Kind::PingAnswer, "ping", std::nullopt, wctx);
      cancel();
      if (!sent) return RunEvent::of(RunEvent::Kind::PingSkipped);
      return std::nullopt;
    }
    case Do::AskShutdown: {
      // Not derived from the loop's context: that one is already cancelled
      // when the whole program stops. A StopBy posted while the request's
      // write waits cuts it short, so that the loop hears it.
      auto [wctx, cancel] = Context::withDeadline(Context::background(), a.deadline);
      auto hurry = [inbox = std::weak_ptr<Inbox>(inbox_), cancel = cancel] {
        auto in = inbox.lock();
        if (!in) return;
        bool stopBy = false;
        {
          std::lock_guard lk(in->m);
          for (const auto& p : in->q) stopBy = stopBy || p.kind == Posted::Kind::StopBy;
        }
        if (stopBy) cancel();
      };
      const std::uint64_t watch = inbox_->wake.watch(hurry);
      hurry();
      protocol::json::Table params{{"grace_ms", a.graceMs}, {"reason", a.text}};
      const bool sent = callAgent(agent, Posted::Kind::ShutdownAnswer, "shutdown",
                                  protocol::json::Encodable(std::move(params)), wctx);
      inbox_->wake.unwatch(watch);
      cancel();
      // A session gone since the machine last heard of it is closed.
      if (!sent) return RunEvent::failed(RunEvent::Kind::ShutdownAnswered, protocol::ErrClosed);
      return std::nullopt;
    }
    case Do::DropPing:
    case Do::DropShutdown: dropCall(agent); return std::nullopt;
    case Do::StopAccepting:
      if (agent.links) agent.links->stopAccepting();
      return std::nullopt;
    case Do::EndRun: endRun(agent); return std::nullopt;
    case Do::Log: logLine(a.text); return std::nullopt;
    case Do::Count: countRun(a); return std::nullopt;
    case Do::Show: show(a); return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> Supervisor::launchEnv(const std::string& tok) {
  std::vector<std::string> env = cfg_.Env ? *cfg_.Env : launcher_.environment();
  if (!cfg_.PipePath.empty()) {
    env.push_back("TESSARY_PIPE=" + cfg_.PipePath);
    env.push_back("TESSARY_PIPE_TOKEN=" + tok);
  }
  return env;
}

RunEvent Supervisor::launch(Agent& agent) {
  platform::LaunchOptions launch;
  launch.path = cfg_.Path;
  launch.args = cfg_.Args;
  launch.dir = cfg_.Dir;
  launch.env = launchEnv(currentToken());
  launch.output = cfg_.Output;
  launch.waitDelay = cfg_.WaitDelay;
  launch.reactor = cfg_.Loop;
  auto started = launcher_.start(launch);
  if (!started) return RunEvent::failed(RunEvent::Kind::LaunchFailed, started.error());
  agent.proc = std::move(*started);

  if (auto t = launcher_.track(*agent.proc)) {
    agent.tree = std::move(*t);
  } else {
    logLine("warning: the agent's child processes won't be cleaned up: " + t.error().text());
  }
  {
    std::lock_guard lk(mu_);
    agentPid_ = agent.proc->pid();
    agentTree_ = agent.tree.get();
  }
  watchFor(agent);

  // The process was created suspended so that it is in its tree before it
  // can start children of its own.
  if (Error e = agent.proc->resume()) return RunEvent::failed(RunEvent::Kind::ResumeFailed, e);
  RunEvent e{RunEvent::Kind::Launched};
  e.pid = agent.proc->pid();
  return e;
}

bool Supervisor::callAgent(Agent& agent, Posted::Kind kind, std::string_view op,
                           std::optional<protocol::json::Encodable> params, const Context& writeCtx) {
  auto s = currentSession();
  if (!s) return false;
  dropCall(agent);
  const std::uint64_t call = ++agent.calls;
  agent.call = call;
  agent.callOn = s;
  agent.callId = s->CallAsync(writeCtx, op, std::move(params),
                              [inbox = inbox_, kind, call](Expected<std::string> r) {
                                Posted p{kind};
                                p.call = call;
                                if (!r) p.error = r.error();
                                inbox->post(std::move(p));
                              });
  return true;
}

void Supervisor::dropCall(Agent& agent) {
  if (agent.callOn) agent.callOn->Abandon(agent.callId);
  agent.callOn.reset();
  agent.call = 0;
  agent.callId = 0;
}

void Supervisor::endRun(Agent& agent) {
  dropCall(agent);
  std::unique_ptr<platform::Process> proc = std::move(agent.proc);
  std::unique_ptr<platform::Tree> tree = std::move(agent.tree);
  // Stops watching the process before it goes.
  watchFor(agent);
  if (tree) {
    tree->kill();
    tree->close();
  }
  forgetRun(agent.links);
  tree.reset();
  proc.reset();
}

void Supervisor::show(const RunAction& a) {
  switch (a.show) {
    case RunShow::Starting: update([](Status& st) { st.State = StateStarting; }); return;
    case RunShow::Running:
      update([pid = a.pid](Status& st) {
        st.State = StateRunning;
        st.PID = pid;
      });
      return;
    case RunShow::Stopping: update([](Status& st) { st.State = StateStopping; }); return;
    case RunShow::Restarting: {
      auto restartAt =
          std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(a.delay);
      update([&](Status& st) {
        st.State = StateRestarting;
        st.PID = 0;
        st.Connected = false;
        st.AgentVersion.clear();
        st.DashboardURL.clear();
        st.LastExit = a.text;
        st.RestartAt = restartAt;
      });
      return;
    }
  }
}

void Supervisor::countRun(const RunAction& a) {
  auto now = std::chrono::system_clock::now();
  count([&](Counts& c) {
    switch (a.count) {
      case RunCount::Launched:
        ++c.launches;
        c.agentSince = now;
        c.missedPings = 0;
        return;
      case RunCount::Crashed: ++c.crashes; return;
      case RunCount::Restarted: ++c.restarts; return;
      case RunCount::Hung: ++c.hangs; return;
      case RunCount::PingAnswered:
        c.lastPing = now;
        c.missedPings = 0;
        return;
      case RunCount::PingMissed: c.missedPings = a.misses; return;
    }
  });
}

void Supervisor::StopBy(TimePoint deadline) {
  Posted p{Posted::Kind::StopBy};
  p.deadline = deadline;
  p.at = Clock::now();
  inbox_->post(std::move(p));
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
    sessionRun_ = run_;
    run = run_;
    status_.Connected = true;
    status_.AgentVersion = hello.AgentVersion;
    status_.DashboardURL = url;
    copy = status_;
  }
  Posted admitted{Posted::Kind::Hello};
  admitted.run = run;
  inbox_->post(std::move(admitted));
  logLine("agent connected: version " + hello.AgentVersion + ", pid " + std::to_string(hello.PID));
  if (cfg_.OnStatus) cfg_.OnStatus(copy);
  return {Admission::Attached, run};
}

void Supervisor::detach(const std::shared_ptr<protocol::Session>& s) {
  Status copy;
  Posted closed{Posted::Kind::Closed};
  {
    std::lock_guard lk(mu_);
    if (!s || session_ != s) return;
    session_.reset();
    closed.run = sessionRun_;
    sessionRun_ = 0;
    status_.Connected = false;
    copy = status_;
  }
  inbox_->post(std::move(closed));
  logLine("agent disconnected from the pipe");
  if (cfg_.OnStatus) cfg_.OnStatus(copy);
}

}  // namespace tessary::supervisor
