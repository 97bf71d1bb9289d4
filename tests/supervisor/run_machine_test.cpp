// The run's state machine on its own, driven by a made-up clock: each case
// brings it to a state through events, gives it one more, and compares the
// state, the actions and the deadline that follow.
#include "supervisor/run_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "protocol/session.h"

namespace tessary::supervisor {
namespace {

using namespace std::chrono_literals;
using Kind = RunEvent::Kind;

// An hour past the clock's epoch rather than at it, so a time left at its default value can't pass
// for t0: at() would render it as "+-3600000ms".
const TimePoint t0 = TimePoint{} + 1h;

// Renders a time as its offset from t0 in whole milliseconds, so t0 + 9500ms gives "+9500ms". The
// cast truncates, so a difference below a millisecond does not show in a comparison.
std::string at(TimePoint t) {
  return "+" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count()) + "ms";
}

// Turns an action into one line, so that whole lists compare as strings and a failed check prints
// readable text. A field is rendered only for the kinds that use it; the other fields of that
// action take no part in the comparison.
std::string render(const RunAction& a) {
  using Do = RunAction::Kind;
  switch (a.kind) {
    case Do::NewRun: return "new run";
    case Do::Launch: return "launch";
    case Do::Kill: return "kill";
    case Do::Terminate: return "terminate";
    case Do::Ping: return "ping by " + at(a.deadline);
    case Do::DropPing: return "drop ping";
    case Do::AskShutdown:
      return "ask shutdown " + a.text + " grace_ms=" + std::to_string(a.graceMs) + " by " + at(a.deadline);
    case Do::DropShutdown: return "drop shutdown";
    case Do::StopAccepting: return "stop accepting";
    case Do::EndRun: return "end run";
    case Do::Log: return "log " + a.text;
    case Do::Count: {
      // Indexed by the numeric value of RunCount, so the order here has to follow the enumerators'
      // order. Inserting or moving an enumerator shifts the names after it, and one added past the
      // end needs a name here before it is rendered.
      const char* names[] = {"launched", "crashed", "restarted", "hung", "ping answered", "ping missed"};
      std::string out = std::string("count ") + names[static_cast<int>(a.count)];
      // The number of misses in a row belongs to this count alone; with it a test can tell a first
      // miss from a third.
      if (a.count == RunCount::PingMissed) out += " " + std::to_string(a.misses);
      return out;
    }
    case Do::Show: {
      // Tied to the order of RunShow in the same way as the names of the counts above.
      const char* names[] = {"starting", "running", "stopping", "restarting"};
      std::string out = std::string("show ") + names[static_cast<int>(a.show)];
      if (a.show == RunShow::Running) out += " " + std::to_string(a.pid);
      if (a.show == RunShow::Restarting) {
        // The quotes mark where the reason ends, since it contains spaces and may hold parentheses
        // of its own.
        out += " \"" + a.text + "\" in " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count()) + "ms";
      }
      return out;
    }
  }
  // Reached only by a kind that has no case above. There is no default label, so compilers that
  // warn about unhandled enumerators can report a new kind here.
  return "?";
}

// One step: an event at an offset from t0.
struct Step {
  RunEvent event;
  Duration when = 0s;
};

// The pid is fixed at 1000, the number that the expected "(pid 1000)" and "show running 1000"
// refer to.
Step launched(Duration when = 0s) {
  RunEvent e{Kind::Launched};
  e.pid = 1000;
  return {e, when};
}
Step exited(std::uint32_t code, Duration when) {
  RunEvent e{Kind::Exited};
  // A plain end: the code is known and there was no trouble with the output. The other shapes of a
  // result are covered by the DescribeExit test of the supervisor.
  e.exit = {true, code, {}};
  return {e, when};
}
Step event(Kind k, Duration when) { return {RunEvent::of(k), when}; }
Step failed(Kind k, Error err, Duration when) { return {RunEvent::failed(k, std::move(err)), when}; }
// Both arguments are offsets from t0, so the deadline is not counted from the moment the event
// arrives: stopBy(10s, 4s) arrives at 4s and leaves 6s.
Step stopBy(Duration deadline, Duration when) {
  RunEvent e{Kind::StopBy};
  e.deadline = t0 + deadline;
  e.at = t0 + when;
  return {e, when};
}

// Stands for a refusal by the agent. Its text reappears word for word in the expected log lines,
// both for pings and for the shutdown request.
const Error notNow = Error::make("internal: not now");

// The defaults, with runs measured by the test's clock.
Config configFor(TimePoint& measured) {
  // The empty directory and the null arguments do no harm here, as the tests only render the
  // actions and never carry them out.
  Config c{"a.exe", {"serve"}, "", nullptr, nullptr};
  // Captures the variable by reference, so that moving it later moves Now as well. The variable
  // has to outlive each copy of this config that is still asked for the time.
  c.Now = [&measured] { return measured; };
  return c;
}

// Couples a RunMachine with its clock and renders what it returns. Members are initialised in
// declaration order: measured first, then config, whose Now refers to it, then m, which is built
// from config. A copy of a Machine would still read the original's clock, so tests build one in
// place for each case.
struct Machine {
  explicit Machine(bool withPipe = true) : m(config, withPipe) {}
  // How long a run lasted, as Config::Now measures it: the event's time.
  TimePoint measured = t0;
  Config config = configFor(measured);
  RunMachine m;

  // Starts the first run at t0. The tests call it once, before the first feed(), because the
  // events they feed presuppose a launch under way.
  std::vector<std::string> begin() {
    std::vector<std::string> out;
    for (const auto& a : m.begin(t0)) out.push_back(render(a));
    return out;
  }
  std::vector<std::string> feed(const Step& s) {
    // Set before the event goes in, because the length of a run in the log lines is measured
    // through Config::Now, while deadlines count from the time passed to on(). Both have to show
    // the same moment.
    measured = t0 + s.when;
    std::vector<std::string> out;
    for (const auto& a : m.on(s.event, t0 + s.when)) out.push_back(render(a));
    return out;
  }
  // Feeds the steps in order and returns the actions of the last one only; those of the earlier
  // steps are overwritten. An empty list returns nothing and leaves the machine where it was.
  std::vector<std::string> feed(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out = feed(s);
    return out;
  }
  // Gives "none" where the machine waits for an event alone, as while a launch is under way or
  // once it has stopped.
  std::string deadline() const {
    auto d = m.deadline();
    return d ? at(*d) : "none";
  }
};

// These prefixes bring a machine that has begun to a named situation. Later ones are built from
// earlier ones, and within a file such constants are initialised in the order they are written, so
// that order has to stay.
const std::vector<Step> running = {launched()};
// The hello at 1s does not shift the ping tick, which stays at 30s, counted from the launch.
const std::vector<Step> connected = {launched(), event(Kind::HelloAdmitted, 1s)};
// Takes the first list by value, so extending a shared prefix leaves the prefix itself unchanged
// for the other cases.
std::vector<Step> plus(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The request goes out at 2s and its answer is due 5s later, at 7s.
const std::vector<Step> askingToStop = plus(connected, {event(Kind::StopAsked, 2s)});
const std::vector<Step> askingToRestart = plus(connected, {event(Kind::RestartAsked, 2s)});
// The answer at 3s starts the grace of 15s, which therefore ends at 18s.
const std::vector<Step> graceOfStop = plus(askingToStop, {event(Kind::ShutdownAnswered, 3s)});
const std::vector<Step> graceOfRestart = plus(askingToRestart, {event(Kind::ShutdownAnswered, 3s)});
// Nobody can be asked without a session, so the kill comes at 2s and the wait for the end runs out
// at 7s, after KillWait.
const std::vector<Step> killingUnconnected = plus(running, {event(Kind::StopAsked, 2s)});
// The crash at 4s is followed by the first delay of 1s, so the next launch is due at 5s.
const std::vector<Step> waiting = plus(running, {exited(1, 4s)});

// One row of the table. The steps in before are fed after begin(), so an empty list means that the
// launch is still under way. Their actions are not compared; only those of step are, along with
// the state and deadline it leaves.
struct Case {
  const char* name;
  std::vector<Step> before;
  Step step;
  RunState state;
  std::vector<std::string> actions;
  std::string deadline;
};

TEST(RunMachine, Transitions) {
  // Shared by the two cases in which a launch succeeds as the step under test.
  const std::string started = "log agent started (pid 1000): a.exe serve";
  // In the StopBy rows the grace ends KillReserve, 500ms, before the deadline, or halfway there if
  // less than twice that is left. A deadline of 10s cuts the grace to 9500ms; one of 4400ms
  // arriving at 4s leaves 400ms, so the cut is at 4200ms. When the stop comes at 2s with the 10s
  // deadline already set, the agent is told 9500 - 2000 = 7500ms. In the slow ping row the ticks
  // of 60s and 90s both pass before the answer at 95s, and just the one of 90s remains due.
  const Case cases[] = {
      {"launched: running, pinged after PingEvery, warned after ConnectWarning",
       {},
       launched(),
       RunState::Running,
       {started, "count launched", "show running 1000"},
       "+30000ms"},
      {"failed to start: waiting, with the first delay",
       {},
       failed(Kind::LaunchFailed, Error::make("file does not exist"), 0s),
       RunState::WaitingToRestart,
       {"end run", "log agent failed to start (file does not exist) after 0s; restarting in 1s",
        "show restarting \"failed to start (file does not exist)\" in 1000ms"},
       "+1000ms"},
      {"created but not resumed: terminated and awaited, quietly",
       {},
       failed(Kind::ResumeFailed, Error::make("denied"), 0s),
       RunState::Killing,
       {"terminate"},
       "+5000ms"},
      {"exited while running: a crash",
       running,
       exited(3, 4s),
       RunState::WaitingToRestart,
       {"count crashed", "end run", "log agent exited with code 3 after 4s; restarting in 1s",
        "show restarting \"exited with code 3\" in 1000ms"},
       "+5000ms"},
      {"the ping tick with a session: a ping, answered within PingTimeout",
       connected,
       event(Kind::DeadlineReached, 30s),
       RunState::Running,
       {"ping by +40000ms"},
       "+40000ms"},
      {"the ping tick without a session: nothing, the next tick",
       running,
       event(Kind::DeadlineReached, 30s),
       RunState::Running,
       {},
       "+60000ms"},
      {"a ping not answered in time is missed",
       plus(connected, {event(Kind::DeadlineReached, 30s)}),
       event(Kind::DeadlineReached, 40s),
       RunState::Running,
       {"drop ping", "count ping missed 1", "log agent didn't answer ping 1/3: context deadline exceeded"},
       "+60000ms"},
      {"a slow ping lets at most one tick wait",
       plus(connected, {event(Kind::DeadlineReached, 30s)}),
       event(Kind::PingAnswered, 95s),
       RunState::Running,
       {"count ping answered"},
       "+90000ms"},
      {"never connected: warned once at ConnectWarning",
       plus(running, {event(Kind::DeadlineReached, 30s), event(Kind::DeadlineReached, 60s),
                      event(Kind::DeadlineReached, 90s)}),
       event(Kind::DeadlineReached, 120s),
       RunState::Running,
       {"log warning: the agent has not connected within 2m0s"},
       "+150000ms"},
      {"restart asked: the agent is asked to shut down",
       connected,
       event(Kind::RestartAsked, 2s),
       RunState::Asking,
       {"count restarted", "log restart requested", "show stopping", "ask shutdown restart grace_ms=15000 by +7000ms"},
       "+7000ms"},
      {"stop asked without a session: killed at once",
       running,
       event(Kind::StopAsked, 2s),
       RunState::Killing,
       {"stop accepting", "show stopping", "kill"},
       "+7000ms"},
      {"stop asked while a ping is under way: the ping is dropped",
       plus(connected, {event(Kind::DeadlineReached, 30s)}),
       event(Kind::StopAsked, 31s),
       RunState::Asking,
       {"stop accepting", "drop ping", "show stopping", "ask shutdown stop grace_ms=15000 by +36000ms"},
       "+36000ms"},
      {"shutdown answered: the grace",
       askingToStop,
       event(Kind::ShutdownAnswered, 3s),
       RunState::Grace,
       {},
       "+18000ms"},
      {"the connection closed instead of an answer: the grace too",
       askingToStop,
       failed(Kind::ShutdownAnswered, protocol::ErrClosed, 3s),
       RunState::Grace,
       {},
       "+18000ms"},
      {"shutdown refused: killed without a grace",
       askingToStop,
       failed(Kind::ShutdownAnswered, notNow, 3s),
       RunState::Killing,
       {"log shutdown request failed (internal: not now); killing the agent", "kill"},
       "+8000ms"},
      {"shutdown unanswered by ShutdownCallTimeout: killed",
       askingToStop,
       event(Kind::DeadlineReached, 7s),
       RunState::Killing,
       {"drop shutdown", "log shutdown request failed (context deadline exceeded); killing the agent", "kill"},
       "+12000ms"},
      {"exited while asked: by itself",
       askingToStop,
       exited(0, 3s),
       RunState::Stopped,
       {"drop shutdown", "log agent exited by itself 1s after the shutdown request", "end run"},
       "none"},
      {"exited in the grace of a stop: by itself, and stopped",
       graceOfStop,
       exited(0, 5s),
       RunState::Stopped,
       {"log agent exited by itself 3s after the shutdown request", "end run"},
       "none"},
      {"exited in the grace of a restart: relaunched at once",
       graceOfRestart,
       exited(0, 5s),
       RunState::WaitingToRestart,
       {"end run", "log agent was restarted on request after 5s; restarting in 0s",
        "show restarting \"was restarted on request\" in 0ms"},
       "+5000ms"},
      {"the grace over: killed",
       graceOfStop,
       event(Kind::DeadlineReached, 18s),
       RunState::Killing,
       {"log agent didn't exit after shutdown; killing it", "kill"},
       "+23000ms"},
      {"killed and ended at a stop without a session",
       killingUnconnected,
       exited(1, 3s),
       RunState::Stopped,
       {"log agent ended when killed: it was not connected, so it could not be asked to shut down", "end run"},
       "none"},
      {"killed and ended at a stop after the grace",
       plus(graceOfStop, {event(Kind::DeadlineReached, 18s)}),
       exited(1, 19s),
       RunState::Stopped,
       {"log agent ended when killed", "end run"},
       "none"},
      {"killed and not ended by KillWait at a stop: stopped without it",
       killingUnconnected,
       event(Kind::DeadlineReached, 7s),
       RunState::Stopped,
       {"log warning: the agent did not end after it was killed; going on without waiting for it", "end run"},
       "none"},
      {"killed and not ended by KillWait at a restart: the next launch without it",
       plus(graceOfRestart, {event(Kind::DeadlineReached, 18s)}),
       event(Kind::DeadlineReached, 23s),
       RunState::WaitingToRestart,
       {"log warning: the agent did not end after it was killed; going on without waiting for it", "end run",
        "log agent was restarted on request after 23s; restarting in 0s",
        "show restarting \"was restarted on request\" in 0ms"},
       "+23000ms"},
      {"StopBy while asked: the wait is cut, what is left goes to the grace, KillReserve kept",
       askingToStop,
       stopBy(4s, 3s),
       RunState::Grace,
       {"drop shutdown"},
       "+3500ms"},
      {"StopBy in the grace: the grace is cut",
       graceOfStop,
       stopBy(10s, 4s),
       RunState::Grace,
       {},
       "+9500ms"},
      {"StopBy's reserve kept for the kill after a cut grace",
       plus(graceOfStop, {stopBy(10s, 4s)}),
       event(Kind::DeadlineReached, 9500ms),
       RunState::Killing,
       {"log agent didn't exit after shutdown; killing it", "kill"},
       "+10000ms"},
      {"StopBy with little time: half of it kept for the kill",
       graceOfStop,
       stopBy(4s + 400ms, 4s),
       RunState::Grace,
       {},
       "+4200ms"},
      {"StopBy in force before the stop: the agent is told the grace it gets",
       plus(connected, {stopBy(10s, 1s)}),
       event(Kind::StopAsked, 2s),
       RunState::Asking,
       {"stop accepting", "show stopping", "ask shutdown stop grace_ms=7500 by +7000ms"},
       "+7000ms"},
      {"a second StopBy while asked, an earlier one in force: the grace too",
       plus(connected, {stopBy(10s, 1s), event(Kind::StopAsked, 2s)}),
       stopBy(6s, 3s),
       RunState::Grace,
       {"drop shutdown"},
       "+5500ms"},
      {"StopBy while killing: the kill's wait is cut to it",
       killingUnconnected,
       stopBy(3s, 2500ms),
       RunState::Killing,
       {},
       "+3000ms"},
      {"a later StopBy does not lengthen an earlier one",
       plus(graceOfStop, {stopBy(10s, 4s)}),
       stopBy(60s, 5s),
       RunState::Grace,
       {},
       "+9500ms"},
      {"stop while waiting to restart: stopped at once",
       waiting,
       event(Kind::StopAsked, 4500ms),
       RunState::Stopped,
       {"stop accepting"},
       "none"},
      {"the delay over: the next launch",
       waiting,
       event(Kind::DeadlineReached, 5s),
       RunState::Starting,
       {"new run", "show starting", "launch"},
       "none"},
      {"a stop asked during the launch waits for it, then stops the agent",
       {event(Kind::StopAsked, 0s)},
       launched(),
       RunState::Killing,
       {started, "count launched", "show running 1000", "show stopping", "kill"},
       "+5000ms"},
      {"a stop asked during the launch, which fails: stopped, not relaunched",
       {event(Kind::StopAsked, 0s)},
       failed(Kind::LaunchFailed, Error::make("nope"), 0s),
       RunState::Stopped,
       {"end run"},
       "none"},
      {"a restart's stop that is overtaken by the program's stop ends stopped",
       plus(graceOfRestart, {event(Kind::StopAsked, 4s)}),
       exited(0, 5s),
       RunState::Stopped,
       {"end run"},
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each row, so that misses, delays and deadlines of one row can't reach the
    // next.
    Machine f;
    f.begin();
    f.feed(c.before);
    // Comes before the two checks below, since this call is what applies the step whose state and
    // deadline they read.
    EXPECT_EQ(f.feed(c.step), c.actions);
    // Compares names instead of enumerators, so a failure prints the states in words.
    EXPECT_EQ(runStateName(f.m.state()), runStateName(c.state));
    EXPECT_EQ(f.deadline(), c.deadline);
  }
}

TEST(RunMachine, BeginsWithALaunch) {
  Machine f;
  EXPECT_EQ(f.begin(), (std::vector<std::string>{"new run", "show starting", "launch"}));
  EXPECT_EQ(f.m.state(), RunState::Starting);
  // A launch under way has no deadline of its own: the machine moves on when its result is fed in.
  EXPECT_EQ(f.deadline(), "none");
}

// Ticks at 30s, 60s and 90s each send a ping that fails a second later. The third failure, at 91s,
// reaches PingMisses and leads to the kill, whose wait ends 5s later at 96s.
TEST(RunMachine, ThreeMissedPingsInARowKillTheAgent) {
  Machine f;
  f.begin();
  f.feed(connected);
  std::vector<std::string> last;
  for (int i = 1; i <= 3; ++i) {
    // Stops the test if a tick brings anything but a single action, because the miss fed next
    // needs a ping under way.
    ASSERT_EQ(f.feed(event(Kind::DeadlineReached, i * 30s)).size(), 1u) << i;  // the ping
    EXPECT_FALSE(f.m.takesRestart());
    last = f.feed(failed(Kind::PingMissed, notNow, i * 30s + 1s));
  }
  EXPECT_EQ(last, (std::vector<std::string>{"count ping missed 3", "log agent didn't answer ping 3/3: internal: not now",
                                            "count hung", "log agent seems hung; killing it", "kill"}));
  EXPECT_EQ(f.m.state(), RunState::Killing);
  EXPECT_EQ(f.deadline(), "+96000ms");
  // An exit after this kill is reported as the kill's result and is not counted as a crash, as
  // "count hung" has already been given. The run lasted from 0s to 92s, and the delay is the first
  // one, 1s.
  EXPECT_EQ(f.feed(exited(1, 92s)),
            (std::vector<std::string>{"end run", "log agent was killed after missing pings after 1m32s; restarting in 1s",
                                      "show restarting \"was killed after missing pings\" in 1000ms"}));
}

TEST(RunMachine, AnAnsweredPingClearsTheMisses) {
  Machine f;
  f.begin();
  f.feed(connected);
  f.feed({event(Kind::DeadlineReached, 30s), failed(Kind::PingMissed, notNow, 31s)});
  f.feed({event(Kind::DeadlineReached, 60s), failed(Kind::PingMissed, notNow, 61s)});
  // Two misses stand when this ping is answered. Without the reset, the miss at 121s would be the
  // third and would kill the agent.
  f.feed({event(Kind::DeadlineReached, 90s), event(Kind::PingAnswered, 91s)});
  f.feed(event(Kind::DeadlineReached, 120s));
  EXPECT_EQ(f.feed(failed(Kind::PingMissed, notNow, 121s)),
            (std::vector<std::string>{"count ping missed 1", "log agent didn't answer ping 1/3: internal: not now"}));
  EXPECT_EQ(f.m.state(), RunState::Running);
}

// A restart asked while a ping is under way waits for its answer: an exit
// that comes first ends the run, and the restart with it.
TEST(RunMachine, ARestartIsTakenOnlyWhileRunningAndNotPinging) {
  // Follows takesRestart() through one run: false during the launch, true once running, false
  // while a ping is out, true after its answer, and false again once the restart is being carried
  // out.
  Machine f;
  f.begin();
  EXPECT_FALSE(f.m.takesRestart());
  f.feed(connected);
  EXPECT_TRUE(f.m.takesRestart());
  f.feed(event(Kind::DeadlineReached, 30s));
  EXPECT_FALSE(f.m.takesRestart());
  f.feed(event(Kind::PingAnswered, 31s));
  EXPECT_TRUE(f.m.takesRestart());
  f.feed(event(Kind::RestartAsked, 32s));
  EXPECT_FALSE(f.m.takesRestart());
  // An agent that leaves while it is being asked still ends in the wait before a relaunch, and a
  // further request is not taken there either.
  f.feed(exited(0, 33s));
  EXPECT_EQ(f.m.state(), RunState::WaitingToRestart);
  EXPECT_FALSE(f.m.takesRestart());
}

// The delays double up to Max while runs are short; a run of StableAfter
// or more starts them again from Min.
TEST(RunMachine, BacksOffAndResetsAfterAStableRun) {
  // The two rows sit on both sides of the limit: exactly 5min counts as stable and gives 1s again,
  // while 1ms less goes on doubling to 8s.
  struct Case {
    Duration ran;
    const char* want;
  } cases[] = {{5min, "1s"}, {5min - 1ms, "8s"}};
  for (const auto& c : cases) {
    Machine f;
    f.begin();
    Duration now = 0s;
    std::vector<std::string> delays;
    // Plays one whole run: launch at now, crash d later, then the delay the machine asks for. It
    // leaves the machine in Starting with now at the next launch, so calls can follow one another.
    auto runFor = [&](Duration d) {
      f.feed(launched(now));
      now += d;
      auto out = f.feed(exited(1, now));
      // A crash gives "count crashed", "end run" and then the log line, hence the third entry;
      // at() throws if the list is shorter.
      const std::string& line = out.at(2);
      // 14 is the length of "restarting in ", so what remains is the delay alone, such as "4s".
      delays.push_back(line.substr(line.find("restarting in ") + 14));
      // Takes the next launch time from the machine itself. Three runs of 0s start at 0s, 1s and
      // 3s, and the fourth starts at 7s.
      now = f.m.deadline().value() - t0;
      f.feed(event(Kind::DeadlineReached, now));
    };
    // Uses up the delays 1s, 2s and 4s, so that the fourth run tells a reset from another
    // doubling.
    for (int i = 0; i < 3; ++i) runFor(0s);
    runFor(c.ran);
    EXPECT_EQ(delays, (std::vector<std::string>{"1s", "2s", "4s", c.want})) << formatDuration(c.ran);
  }
}

TEST(RunMachine, NoConnectWarningWithoutThePipe) {
  Machine f(false);
  f.begin();
  f.feed(running);
  EXPECT_EQ(f.deadline(), "+30000ms");
  // The ticks run from 30s to 150s and so pass 120s, where a machine with the pipe gives its
  // warning. With no session there is nothing to ping either, so each tick is silent.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(f.feed(event(Kind::DeadlineReached, i * 30s)), std::vector<std::string>{});
}

// Answers and closes from an earlier step are not taken for later ones.
TEST(RunMachine, LateAnswersDoNotMoveTheMachine) {
  Machine f;
  f.begin();
  // The request was answered at 3s, so the machine no longer waits for either kind of answer fed
  // below.
  f.feed(graceOfStop);
  // While the agent was still being asked, the same refusal would have led to a kill without a
  // grace.
  EXPECT_EQ(f.feed(failed(Kind::ShutdownAnswered, notNow, 4s)), std::vector<std::string>{});
  EXPECT_EQ(f.feed(event(Kind::PingAnswered, 4s)), std::vector<std::string>{});
  EXPECT_EQ(f.m.state(), RunState::Grace);
  // The grace still ends where the first answer put it, 3s + 15s; a late answer doesn't start it
  // again.
  EXPECT_EQ(f.deadline(), "+18000ms");
}

}  // namespace
}  // namespace tessary::supervisor
