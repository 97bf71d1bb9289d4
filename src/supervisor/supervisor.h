// The supervision loop: launches the agent, watches it, restarts it after a
// growing delay, pings it over its session and stops it on request.
//
// One Supervisor per program, built from its Config, which nothing changes
// afterwards. Run runs the loop on the task that calls it (a background
// task, or a thread whose windows its reactor serves); that task alone owns
// the run (the agent's process and tree, and the RunMachine, which decides
// every step of the run and holds its one deadline); what other tasks may
// see of it (the token, the agent's processes, the current session, the
// status) is behind one lock, and reached from outside only through the
// few calls below and, for the agent connections, the AgentGate. Other
// tasks only post to the loop (Restart, StopBy, a hello admitted, a
// session closed), and the loop's own calls on the pipe post their answers
// to it, so it waits in one place and never on the agent. Every status
// change goes through update, which hands a copy to OnStatus outside the
// lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"
#include "platform/process.h"
#include "protocol/json.h"
#include "supervisor/config.h"
#include "supervisor/gate.h"
#include "supervisor/printer_calls.h"
#include "supervisor/run_machine.h"
#include "supervisor/status.h"

namespace tessary::protocol {
class Session;
}

namespace tessary::supervisor {

class AgentConnections;

class Supervisor final : private AgentGate {
  // Tests reach the gate as a connection's task does, to hold it at a given
  // point of a run's end.
  friend struct GateProbe;

 public:
  // The launcher starts and tracks processes (the Windows one in the
  // program, fakes in tests); it must outlive Run.
  Supervisor(Config config, platform::Launcher& launcher);

  // Runs the loop until ctx is cancelled and the current agent is stopped.
  void Run(const Context& ctx);
  // From inside one of the loop's own waits, on its task (something its
  // reactor runs there: a window message whose handler may not return
  // before the stop is done): carries the loop on from here until the run
  // has ended (its connections closed, the status "stopped") or `until`
  // passes, serving the reactor meanwhile. True when the run has ended;
  // false at `until`, and at once when Run is not under way or such a
  // drive already is. Run itself returns once the caller's wait is over.
  bool RunUntilStopped(TimePoint until);
  // Asks for a restart of the running agent; never blocks. A request made
  // while no agent runs waits for the next launch; further requests made
  // before it is taken are dropped.
  void Restart();
  // Bounds the stop that follows, or the one under way: its steps are cut
  // so that the agent has stopped, if need be killed (KillReserve is kept
  // for that), by `deadline`. For the end of a Windows session, when the
  // system ends the process a few seconds after telling it. The earliest
  // deadline given counts.
  void StopBy(TimePoint deadline);

  const Config& config() const { return cfg_; }
  Status currentStatus();
  // What has been counted since the supervisor was made; any task.
  Counts currentCounts();
  // What the run shows of itself, for those who watch it (tests, the
  // benchmarks): the attached agent session or none, the token expected
  // from the current launch's agent (empty while no agent runs), and
  // whether a restart request waits to be taken.
  std::shared_ptr<protocol::Session> currentSession();
  std::string currentToken();
  bool restartPending();

 private:
  // What other tasks post to the run's loop, and what the answers to its
  // calls on the pipe post: events for the machine, taken in order.
  struct Posted {
    enum class Kind { Hello, Closed, PingAnswer, ShutdownAnswer, StopBy } kind;
    // The run a hello or a close belongs to; the call an answer is to.
    std::uint64_t run = 0, call = 0;
    Error error;
    TimePoint deadline{}, at{};
  };
  // Shared with the answers' callbacks, which may come after the loop has
  // gone (a session outlives its run).
  struct Inbox {
    void post(Posted p);
    std::optional<Posted> take();
    std::mutex m;
    std::deque<Posted> q;
    // Rung when something was posted.
    Slot<bool> wake;
  };
  // The loop's own: the run under way, its process and the call awaited.
  struct Agent;
  // What Run keeps while it runs, for a drive of the loop from inside its
  // own wait.
  struct Running;

  // Runs the loop until the machine has stopped, then ends the run; or
  // until `until`.
  void drive(Running& r, std::optional<TimePoint> until);
  // Closes the connections and says "stopped", once.
  void endRunning(Running& r);
  // The one place the loop waits: for what is posted, a restart asked,
  // the program's stop and the agent's end. The selector stays the same
  // one, what it watches set anew, as the loop may be inside its wait.
  void watchFor(Agent& agent);
  // Carries out one of the machine's actions; what comes of it (a launch's
  // outcome) goes back to the machine, and its actions are carried out in
  // turn.
  std::optional<RunEvent> carryOut(const RunAction& a, Agent& agent);
  void carryOutAll(std::vector<RunAction> actions, RunMachine& m, Agent& agent);
  // What the machine is to hear next, in the order it is looked at: the
  // agent's end, what was posted, the program's stop, a restart asked,
  // the deadline.
  std::optional<RunEvent> nextEvent(RunMachine& m, Agent& agent);
  // Starts the agent; the launch's outcome as an event for the machine.
  RunEvent launch(Agent& agent);
  // A call on the current session whose answer is posted as an event; false
  // when there is no session.
  bool callAgent(Agent& agent, Posted::Kind kind, std::string_view op, std::optional<protocol::json::Encodable> params,
                 const Context& writeCtx);
  void dropCall(Agent& agent);
  // Ends the run under way, in this order: the tree takes down whatever
  // the agent left behind; then its token and its processes admit nobody
  // any more and its session stops being current; then the process goes.
  void endRun(Agent& agent);
  std::vector<std::string> launchEnv(const std::string& token);
  void logLine(const std::string& line);
  void show(const RunAction& a);
  void countRun(const RunAction& a);

  // Applies change to the counts under the lock.
  void count(const std::function<void(Counts&)>& change);
  // Applies change to the status under the lock, then publishes a copy.
  void update(const std::function<void(Status&)>& change);
  // The session admitted for a run that is over stops being current at
  // once: a connection it left (a handler that never returns) must not
  // keep the next launch's agent out. Its reading goes on for ReadAfterExit
  // at most (its agent has gone, so the end of its stream comes first), so
  // that what the agent wrote just before it ended is still carried out.
  void releaseSession(AgentConnections* links);
  // At the end of a run: its token and its processes admit nobody any more.
  void forgetRun(AgentConnections* links);

  // AgentGate: what the agent connections may ask.
  bool isAgentProcess(std::uint32_t pid) override;
  bool admits(std::string_view token, std::optional<std::uint32_t> peer) override;
  Admission attach(const std::shared_ptr<protocol::Session>& s, const helloParams& hello, std::string_view token,
                   std::optional<std::uint32_t> peer) override;
  // Whether a hello with this token, from this process, is the current
  // run's agent; under mu_.
  bool admitsLocked(std::string_view token, std::optional<std::uint32_t> peer);
  bool isAgentProcessLocked(std::uint32_t pid);
  // A restart asked by the agent of `run`: carried out only while that
  // run goes on, never against the agent of a later one.
  void restartRun(std::uint64_t run);
  // Takes the restart asked for the run under way, by the tray or by its
  // own agent; false when none was (a wake-up left by an earlier run's).
  bool takeRestart();
  void detach(const std::shared_ptr<protocol::Session>& s) override;

  const Config cfg_;
  platform::Launcher& launcher_;
  // Printing calls that have not returned, per printer; shared with the
  // calls themselves, which may outlive the supervisor.
  std::shared_ptr<PrinterCalls> printerCalls_ = std::make_shared<PrinterCalls>();
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

  // Guards what follows, up to the restart request: what the run shows of
  // itself to other tasks.
  std::mutex mu_;
  Status status_;
  std::string token_;
  // The run under way, from its token's drawing to its end (0: none), and
  // how many were begun.
  std::uint64_t run_ = 0, runs_ = 0;
  // The restart asked for: by the tray, for whichever run is under way or
  // comes next; by an agent, for its own run only (0: none).
  bool restartAsked_ = false;
  std::uint64_t restartAskedFor_ = 0;
  std::shared_ptr<protocol::Session> session_;
  // The run session_ was attached for.
  std::uint64_t sessionRun_ = 0;
  // The running agent and its tree (none when untracked).
  std::uint32_t agentPid_ = 0;
  platform::Tree* agentTree_ = nullptr;
  Counts counts_;

  // Rung when a restart is asked for; what was asked is above.
  Slot<bool> restartCh_;

  // While Run runs; only its task touches it.
  Running* running_ = nullptr;
};

}  // namespace tessary::supervisor
