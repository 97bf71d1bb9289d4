// What an agent asks around its run's end: a restart belongs to the run of
// the agent that asked, so an agent that has ended cannot stop the next
// one, and a hello checked just before its run ended is not attached after.
#include <gtest/gtest.h>

#include <string>

#include "supervisor/link_fixture.h"

namespace tessary::supervisor {

struct GateProbe {
  static AgentGate& of(Supervisor& s) { return s; }
};

namespace {

// The two orders of an agent's restart and its exit that the loop can see:
//   - asked just before the agent exited: the restart is asked while the
//     loop is busy (waiting for a ping's answer), the agent then exits, and
//     the loop, once free, takes the exit;
//   - read just after: the restart waits behind a print while the loop
//     takes the exit and the next agent starts; then it is carried out.
// Either way the next agent is left alone.
enum class Order { AskedJustBeforeTheExit, ReadJustAfterIt };

void restartAcrossTheEnd(Order order) {
  Event gate;
  LinkFixture f;
  f.cfg.PingEvery = 20ms;
  // The old agent's connection is read for as long as the test needs.
  f.cfg.ReadAfterExit = 1h;
  f.printing.gate = &gate;
  f.printing.held = 1;
  f.startRunning();
  auto first = f.connect();
  std::string hello = first->hello(f.token(1));
  ASSERT_EQ(hello.rfind("{\"protocol\":1,", 0), 0u) << hello;
  if (order == Order::AskedJustBeforeTheExit) {
    // On the agent's first ping, while the loop waits for its answer.
    Event asked;
    first->script("ping", {Answer::Run, Answer::Ok}, [&] {
      EXPECT_EQ(first->call("service.restart"), "{}");
      // Answered after the restart's hand-off to the loop has run.
      EXPECT_EQ(first->call("ping"), "{}");
      f.exits(1);
      asked.fire();
    });
    ASSERT_TRUE(asked.waitUntil(Clock::now() + kBound));
  } else {
    auto printed = std::make_shared<Slot<std::string>>();
    std::jthread print([&, printed] {
      printed->tryPut(first->call("printer.print", R"({"printer":"Receipt","data":"aGk="})", kBound));
    });
    ASSERT_TRUE(f.printing.waitCalls(1));
    auto restarted = std::make_shared<Slot<std::string>>();
    std::jthread restart([&, restarted] { restarted->tryPut(first->call("service.restart")); });
    f.exits(1);
    ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running" && s.PID == 1001; }));
    gate.fire();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    EXPECT_EQ(printed->take(ctx).value_or("none"), "{}");
    EXPECT_EQ(restarted->take(ctx).value_or("none"), "{}");
    // Answered after the restart's hand-off to the loop has run.
    EXPECT_EQ(first->call("ping"), "{}");
  }
  // The next agent gets in and is pinged: the loop has looked at its
  // events since.
  auto second = f.admitted(2);
  second->script("shutdown", {Answer::Run}, [&] { f.exits(2); });
  ASSERT_TRUE(second->waitFor("ping"));
  bool pending = f.sup->restartPending();
  f.stop();
  EXPECT_FALSE(pending);
  EXPECT_EQ(f.logOut.countPrefix("restart requested"), 0);
  EXPECT_EQ(f.launcher.started(), 2u);
  EXPECT_EQ(f.logOut.countPrefix("the restart is not carried out: the agent that asked for it has ended"),
              order == Order::ReadJustAfterIt ? 1 : 0);
}

TEST(RunEnd, AnEndedAgentsRestartDoesNotStopTheNextAgent) {
  for (Order order : {Order::AskedJustBeforeTheExit, Order::ReadJustAfterIt}) {
    SCOPED_TRACE(static_cast<int>(order));
    restartAcrossTheEnd(order);
  }
}

// A hello whose token was checked just before its run ended: the gate is
// held there, as the connection's task would be, while the run ends.
TEST(RunEnd, AHelloCheckedJustBeforeItsRunEndedIsNotAttachedAfterIt) {
  LinkFixture f;
  f.cfg.Backoff.Min = f.cfg.Backoff.Max = 1h;
  f.startRunning();
  std::string token = f.token(1);
  AgentGate& gate = GateProbe::of(*f.sup);
  auto [supEnd, agentEnd] = protocol::MemPipe();
  auto session = protocol::NewSession(supEnd, nullptr);
  helloParams hello;
  hello.Token = token;
  hello.Protocols = {1};
  ASSERT_TRUE(gate.admits(token, std::nullopt));
  f.exits(1);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "restarting"; }));
  EXPECT_EQ(gate.attach(session, hello, token, std::nullopt).kind, AgentGate::Admission::WrongToken);
  EXPECT_EQ(f.sup->currentSession(), nullptr);
  EXPECT_FALSE(f.sup->currentStatus().Connected);
}

}  // namespace
}  // namespace tessary::supervisor
