// The loop's use of an admitted agent session: pings and their misses, and
// the shutdown request before a stop or restart. The agent connects through
// a fake listener and says hello as the real one does.
#include <gtest/gtest.h>

#include <algorithm>

#include "supervisor/link_fixture.h"

namespace tessary::supervisor {
namespace {

// The lines from the first one starting with `from`, in order.
std::vector<std::string> linesFrom(LogLines& log, const std::string& from) {
  auto all = log.lines();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind(from, 0) == 0) return std::vector<std::string>(all.begin() + i, all.end());
  }
  return {};
}

struct PingFixture : LinkFixture {
  std::unique_ptr<FakeAgent> agent;
  // Runs the loop with an admitted agent whose answers follow the scripts.
  // A script that holds answers is set after hello: a held ping would keep
  // the agent from reading the hello's answer.
  void run(std::deque<Answer> pings, std::deque<Answer> shutdowns = {Answer::Run}) {
    startRunning();
    agent = connect();
    bool holds = std::find(pings.begin(), pings.end(), Answer::Hold) != pings.end();
    if (!holds) agent->script("ping", pings);
    agent->script("shutdown", std::move(shutdowns), [this] { exits(1); });
    EXPECT_EQ(agent->hello(token()).rfind("{\"protocol\":1,", 0), 0u);
    if (holds) agent->script("ping", pings);
  }
  ~PingFixture() {
    if (agent) agent->release();
    stop();
  }
};

TEST(AgentLink, HungAgentIsKilledAfterThreeMissedPingsInARow) {
  PingFixture f;
  f.cfg.PingEvery = 2ms;
  f.run({Answer::Fail});
  ASSERT_TRUE(f.logOut.waitFor("agent was killed after missing pings"));
  f.stop();
  auto lines = linesFrom(f.logOut, "agent didn't answer ping 1/3");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "agent didn't answer ping 1/3: internal: not now");
  EXPECT_EQ(lines[1], "agent didn't answer ping 2/3: internal: not now");
  EXPECT_EQ(lines[2], "agent didn't answer ping 3/3: internal: not now");
  EXPECT_EQ(lines[3], "agent seems hung; killing it");
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);  // the kill, then the end-of-run sweep
  // Pings carry no params.
  EXPECT_EQ(f.agent->requests().front(), (std::pair<std::string, std::string>{"ping", ""}));
}

TEST(AgentLink, AnsweredPingClearsTheMissCount) {
  PingFixture f;
  f.cfg.PingEvery = 2ms;
  f.run({Answer::Fail, Answer::Fail, Answer::Ok, Answer::Fail, Answer::Fail, Answer::Ok});
  ASSERT_TRUE(f.agent->waitFor("ping", 7));
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("agent seems hung"), 0);
  // (A ping in flight when the stop comes is cancelled and may count too.)
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 1/3: internal: not now"), 2);
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 2/3: internal: not now"), 2);
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 3/3"), 0);
}

// While the agent is busy (here: its handler is held), the ping's answer
// comes too late and counts as missed.
TEST(AgentLink, PingAnsweredTooLateCountsAsMissed) {
  PingFixture f;
  f.cfg.PingEvery = 2ms;
  // Long enough that the pings answered before the hold (while the hello
  // is still on its way) are in time on a loaded machine.
  f.cfg.PingTimeout = 500ms;
  f.cfg.PingMisses = 1;
  f.run({Answer::Hold});
  ASSERT_TRUE(f.logOut.waitFor("agent was killed after missing pings"));
  f.agent->release();
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 1/1: context deadline exceeded"), 1);
}

// The agent stopped reading while a large reply to it was still being
// written: the reply holds the write lock with no deadline, yet the pings
// behind it still fail in time and the agent is killed.
TEST(AgentLink, AgentThatStoppedReadingIsKilledAfterMissedPings) {
  LinkFixture f;
  f.cfg.PingEvery = 2ms;
  f.cfg.PingTimeout = 20ms;
  f.startRunning();
  protocol::MemStreamOptions sup;
  sup.capacity = 1;  // the supervisor's writes wait while the agent has unread bytes
  auto end = f.listener.dial({}, sup);
  // Hello and two requests with long replies, in one go; it reads nothing.
  std::string big(200000, 'x');
  ASSERT_FALSE(end->write("{\"id\":1,\"op\":\"hello\",\"params\":{\"token\":\"" + f.token() +
                          "\",\"protocols\":[1]}}\n{\"id\":2,\"op\":\"" + big + "\"}\n{\"id\":3,\"op\":\"" +
                          big + "\"}\n"));
  ASSERT_TRUE(f.logOut.waitFor("agent connected: "));
  ASSERT_TRUE(f.logOut.waitFor("agent was killed after missing pings"));
  // Misses while a reply is stuck: the wait for the write lock ran out, or
  // (for a ping that got in between two replies) its own write did.
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping 3/3: "), 1);
  f.stop();
}

TEST(AgentLink, StopAsksForShutdownAndLetsTheAgentExit) {
  PingFixture f;
  f.run({});
  f.stop();
  auto reqs = f.agent->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], (std::pair<std::string, std::string>{"shutdown", R"({"grace_ms":5000,"reason":"stop"})"}));
  auto p = f.launcher.waitStarted(1);
  EXPECT_EQ(p->treeKilled, 1);  // only the sweep: it ended by itself
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit"), 0);
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed"), 0);
  // How it ended, and how long that took.
  auto lines = f.logOut.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& l) {
                                    return l.starts_with("agent exited by itself ") &&
                                           l.ends_with(" after the shutdown request");
                                  }),
            1);
  EXPECT_EQ(f.logOut.countPrefix("agent ended when killed"), 0);
}

TEST(AgentLink, RestartAsksForShutdownWithReasonRestart) {
  PingFixture f;
  f.cfg.ShutdownGrace = 15s;
  f.run({});
  f.sup->Restart();
  ASSERT_TRUE(f.launcher.waitStarted(2));
  ASSERT_TRUE(f.agent->waitFor("shutdown", 1));
  f.stop();
  EXPECT_EQ(f.agent->requests()[0].second, R"({"grace_ms":15000,"reason":"restart"})");
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 1);
}

TEST(AgentLink, ClosedConnectionCountsAsAnAnswer) {
  PingFixture f;
  f.run({}, {Answer::Run});
  f.agent->script("shutdown", {Answer::Run}, [&] {
    f.agent->session->Close();
    f.exits(1);
  });
  f.stop();
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 1);
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed"), 0);
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit"), 0);
}

TEST(AgentLink, AgentThatStaysAfterShutdownIsKilledWhenGraceEnds) {
  PingFixture f;
  f.cfg.ShutdownGrace = 5ms;
  f.run({}, {Answer::Ok});
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit after shutdown; killing it"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);
  EXPECT_EQ(f.logOut.countPrefix("agent ended when killed"), 1);
  EXPECT_EQ(f.logOut.countPrefix("agent exited by itself"), 0);
}

TEST(AgentLink, FailedShutdownRequestKillsAtOnce) {
  PingFixture f;
  f.run({}, {Answer::Fail});
  f.stop();
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed (internal: not now); killing the agent"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);
}

// A request that takes long (here: a printing call that never returns, as
// a spooler call stuck in a driver would) holds neither the stop nor the
// agent's answers: Run returns with the call still running on the
// supervisor's Work, and the agent's answer to "shutdown" was read while
// the call ran, so it stopped within its grace instead of being killed.
TEST(AgentLink, AStuckRequestHoldsNeitherTheStopNorTheAgentsAnswers) {
  struct Case {
    std::string op, params;
  };
  const Case cases[] = {
      {"printer.print", R"({"printer":"Receipt","data":"aGk="})"},
      {"printer.confirm", R"({"printer":"Receipt","since":0})"},
      {"printer.status", R"({"printer":"Receipt"})"},
      {"printer.system_print", R"({"printer":"Receipt","file":"C:\\a.pdf"})"},
  };
  for (const auto& c : cases) {
    Event gate;
    LinkFixture f;
    f.printing.gate = &gate;
    f.startRunning();
    auto agent = f.admitted();
    agent->script("shutdown", {Answer::Run}, [&] { f.exits(1); });
    std::jthread caller([&] { agent->call(c.op, c.params, 30s); });
    ASSERT_TRUE(f.printing.waitCalls(1)) << c.op;
    Event returned;
    std::jthread stopper([&] {
      f.stop();
      returned.fire();
    });
    EXPECT_TRUE(returned.waitUntil(Clock::now() + kBound)) << c.op << ": Run waited for the stuck call";
    EXPECT_EQ(f.sup->currentStatus().State, "stopped") << c.op;
    EXPECT_EQ(f.logOut.countPrefix("shutdown request failed"), 0) << c.op;
    EXPECT_EQ(f.logOut.countPrefix("agent didn't exit"), 0) << c.op;
    EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 1) << c.op;  // only the sweep
    // The call is still owned, and ends when it can.
    EXPECT_EQ(f.work.running(), 1u) << c.op;
    gate.fire();
    EXPECT_TRUE(f.work.waitIdle(Clock::now() + kBound)) << c.op;
  }
}

// Pings sent while the agent's request is being served are answered and
// read in time.
TEST(AgentLink, PingsAreAnsweredWhileARequestIsServed) {
  Event gate;
  PingFixture f;
  f.printing.gate = &gate;
  f.cfg.PingEvery = 2ms;
  f.cfg.PingTimeout = 5s;
  f.run({Answer::Ok});
  std::jthread caller([&] { f.agent->call("printer.confirm", R"({"printer":"Receipt"})", 30s); });
  ASSERT_TRUE(f.printing.waitCalls(1));
  ASSERT_TRUE(f.agent->waitFor("ping", 5));
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping"), 0);
  gate.fire();
}

// At the end of a Windows session the whole stop must fit in the few
// seconds the system allows: StopBy cuts the shutdown request's wait and
// the grace period, and tells the agent the grace it really gets.
TEST(AgentLink, StopByCutsTheShutdownToFit) {
  PingFixture f;
  f.cfg.ShutdownGrace = 1h;
  f.cfg.ShutdownCallTimeout = 1h;
  f.run({}, {Answer::Ok});  // answers, but does not exit
  f.sup->StopBy(Clock::now() + 100ms);
  Event returned;
  std::jthread stopper([&] {
    f.stop();
    returned.fire();
  });
  ASSERT_TRUE(returned.waitUntil(Clock::now() + kBound)) << "the stop took the whole grace period";
  EXPECT_EQ(f.logOut.countPrefix("agent didn't exit after shutdown; killing it"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);
  auto reqs = f.agent->requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto grace = protocol::json::decode<protocol::json::Table>(reqs[0].second);
  ASSERT_TRUE(grace) << reqs[0].second;
  const std::int64_t* ms = (*grace)["grace_ms"].asInt();
  ASSERT_NE(ms, nullptr) << reqs[0].second;
  EXPECT_GE(*ms, 0);
  EXPECT_LE(*ms, 100);
}

// A session that ends while a stop is already under way (a taskkill, then
// the log-off) cuts what is left of it: the grace period being waited out,
// or the wait for the agent's answer.
TEST(AgentLink, StopByDuringAStopCutsItShort) {
  for (bool answered : {true, false}) {
    Event asked, never;
    PingFixture f;
    f.cfg.ShutdownGrace = 1h;
    f.cfg.ShutdownCallTimeout = 1h;
    f.run({}, {Answer::Run});
    f.agent->script("shutdown", {Answer::Run}, [&, answered] {
      asked.fire();
      if (!answered) never.waitUntil(Clock::now() + kBound);
    });
    Event returned;
    std::jthread stopper([&] {
      f.stop();
      returned.fire();
    });
    ASSERT_TRUE(asked.waitUntil(Clock::now() + kBound));
    if (answered) {
      ASSERT_TRUE(f.agent->waitFor("shutdown"));
    }
    f.sup->StopBy(Clock::now() + 50ms);
    EXPECT_TRUE(returned.waitUntil(Clock::now() + kBound)) << answered;
    EXPECT_EQ(f.logOut.countPrefix("agent didn't exit after shutdown; killing it"), 1) << answered;
    EXPECT_EQ(f.logOut.countPrefix("shutdown request failed"), 0) << answered;
    never.fire();
  }
}

}  // namespace
}  // namespace tessary::supervisor
