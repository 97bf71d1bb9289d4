// What the agent is told about its requests, and that what it sent is done:
// a print whose wait is cut short is never answered "failed", requests read
// before a connection ended are still carried out, a busy queue never gets
// a healthy agent killed, and the stop stays bounded whatever the agent or
// its connections do.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "supervisor/link_fixture.h"
#include "supervisor/operations.h"

namespace tessary::supervisor {
namespace {

using testing::TapStream;

std::string printLine(int id, const std::string& printer, const std::string& data = "aGk=") {
  return "{\"id\":" + std::to_string(id) + ",\"op\":\"printer.print\",\"params\":{\"printer\":\"" + printer +
         "\",\"data\":\"" + data + "\"}}\n";
}

// An agent on a connection whose two ends the test can reach: the
// supervisor's end records what was written to it (tried, whether it went
// through or not), the agent's end what the agent read.
struct TappedAgent {
  std::shared_ptr<protocol::MemStream> supEnd, agentEnd;
  std::shared_ptr<TapStream> sup, agent;
  std::unique_ptr<FakeAgent> fake;

  TappedAgent(LinkFixture& f, protocol::MemStreamOptions supOptions = {}) {
    supOptions.writeDeadline = true;
    std::tie(supEnd, agentEnd) = protocol::MemPipe(supOptions, {});
    sup = std::make_shared<TapStream>(supEnd);
    agent = std::make_shared<TapStream>(agentEnd);
    f.listener.offer(sup);
    fake = std::make_unique<FakeAgent>(agent);
  }
  void admit(LinkFixture& f, std::size_t launch = 1) {
    std::string r = fake->hello(f.token(launch), R"("protocols":[1],"agent_version":"1.2.3","pid":42)");
    ASSERT_EQ(r.rfind("{\"protocol\":1,", 0), 0u) << r;
  }
};

// The ways the wait for a running print can be cut short. In each the print
// goes on and completes after the cut; the agent must never be told it
// failed, and it is printed once. (Its answer is written only where the
// connection still stands; otherwise nothing is.)
enum class Cut { AgentClosed, ReadError, Stop, Restart };

TEST(CarryOut, APrintCutShortIsNeverAnsweredFailed) {
  for (Cut cut : {Cut::AgentClosed, Cut::ReadError, Cut::Stop, Cut::Restart}) {
    SCOPED_TRACE(static_cast<int>(cut));
    Event gate;
    LinkFixture f;
    f.printing.gate = &gate;
    f.printing.held = 1;
    f.startRunning();
    TappedAgent a(f);
    a.admit(f);
    a.fake->script("shutdown", {Answer::Run}, [&] { f.exits(1); });
    Slot<std::string> answer;
    std::jthread caller(
        [&] { answer.tryPut(a.fake->call("printer.print", R"({"printer":"Receipt","data":"aGk="})", 30s)); });
    ASSERT_TRUE(f.printing.waitCalls(1));
    // A second print behind it, as a marker: once it has been carried out,
    // whatever was going to be written for the first has been.
    ASSERT_FALSE(a.agentEnd->write(printLine(900, "Marker")));
    std::jthread stopper;
    switch (cut) {
      case Cut::AgentClosed:
        a.agentEnd->closeWrite();
        break;
      case Cut::ReadError:
        a.supEnd->setReadDeadline(Clock::now());
        break;
      case Cut::Stop:
        stopper = std::jthread([&] { f.stop(); });
        ASSERT_TRUE(a.fake->waitFor("shutdown"));
        break;
      case Cut::Restart:
        f.sup->Restart();
        ASSERT_TRUE(f.launcher.waitStarted(2));
        break;
    }
    if (cut == Cut::Stop) {
      // The program ends with the print still running: its wait is given
      // up, the marker dropped, and the print completes after all that.
      stopper.join();
      gate.fire();
      EXPECT_TRUE(f.work.waitIdle(Clock::now() + kBound));
      EXPECT_EQ(f.logOut.countPrefix("dropped 1 request(s) the agent sent before the stop"), 1);
    } else {
      gate.fire();
      ASSERT_TRUE(f.printing.waitCalls(2));
      EXPECT_EQ(f.printing.calls().back(), "PrintRaw Marker hi");
    }
    EXPECT_EQ(f.printing.calls().front(), "PrintRaw Receipt hi");
    EXPECT_EQ(TapStream::occurrences(a.sup->written(), "print failed"), 0) << a.sup->written();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    auto got = answer.take(ctx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->find("print failed"), std::string::npos) << *got;
  }
}

// An agent that writes a print and "service.stop" and exits at once (or
// crashes right after writing): both were read, so both are carried out,
// in order: the receipt is printed once and the service stops.
TEST(CarryOut, APrintAndAStopSentJustBeforeTheAgentExitsAreBothCarriedOut) {
  LinkFixture f;
  f.cfg.OnQuit = f.ctx.second;
  // A relaunch waits at least a second, far longer than carrying out what
  // was read takes.
  f.cfg.Backoff.Min = f.cfg.Backoff.Max = 1h;
  f.startRunning();
  TappedAgent a(f);
  a.admit(f);
  ASSERT_FALSE(a.agentEnd->write(printLine(10, "Receipt") + "{\"id\":11,\"op\":\"service.stop\"}"));
  a.agentEnd->close();
  f.exits(1);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "stopped"; })) << [&] {
    std::string all;
    for (auto& l : f.logOut.lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(f.printing.calls(), (std::vector<std::string>{"PrintRaw Receipt hi"}));
  EXPECT_EQ(f.logOut.countPrefix("the agent asked to stop the service"), 1);
  EXPECT_EQ(f.launcher.started(), 1u) << "the agent was relaunched instead of the service stopping";
}

// Requests that find the queue full are refused at once, and the agent's
// answers to pings are read all the while, so a print stuck behind a
// printer never gets a healthy agent killed.
TEST(CarryOut, ABusyQueueNeverGetsAHealthyAgentKilled) {
  Event gate;
  LinkFixture f;
  f.printing.gate = &gate;
  f.printing.held = 1;
  f.cfg.PingEvery = 5ms;
  f.cfg.PingTimeout = 1s;
  f.startRunning();
  TappedAgent a(f);
  a.admit(f);
  ASSERT_FALSE(a.agentEnd->write(printLine(100, "Receipt")));
  ASSERT_TRUE(f.printing.waitCalls(1));
  std::string flood;
  for (int id = 101; id < 170; ++id) flood += printLine(id, "Receipt");
  ASSERT_FALSE(a.agentEnd->write(flood));
  // One runs, 64 wait, and the 5 that found no room are told so at once.
  ASSERT_TRUE(a.agent->waitRead("too many requests waiting (64)", 5)) << a.agent->readText();
  const int before = a.fake->answered("ping");
  // With the print still held, the pings go on being answered and read.
  auto until = Clock::now() + kBound;
  while (a.fake->answered("ping") < before + 10 && f.logOut.countPrefix("agent seems hung") == 0 &&
         Clock::now() < until) {
    a.fake->waitFor("ping", a.fake->answered("ping") + 1);
  }
  EXPECT_EQ(f.logOut.countPrefix("agent didn't answer ping"), 0);
  EXPECT_EQ(f.logOut.countPrefix("agent seems hung"), 0);
  EXPECT_GE(a.fake->answered("ping"), before + 10);
  gate.fire();
  ASSERT_TRUE(f.printing.waitCalls(65));
  EXPECT_EQ(TapStream::occurrences(a.agent->readText(), "too many requests waiting"), 5);
}

// Each relaunched agent that prints to a printer stuck in its driver adds a
// call that never returns; past the limit, the next one is refused at once
// and the agent hears it was not carried out. Other printers are not held
// up by it.
TEST(CarryOut, CallsStuckOnAPrinterAreBounded) {
  Event gate;
  LinkFixture f;
  f.printing.gate = &gate;
  f.printing.held = 2;
  f.cfg.CallsPerPrinter = 2;
  f.startRunning();
  for (int i = 0; i < 2; ++i) {
    // An agent connection that prints, then ends while the call is stuck.
    TappedAgent a(f);
    a.admit(f);
    ASSERT_FALSE(a.agentEnd->write(printLine(1, "Receipt")));
    ASSERT_TRUE(f.printing.waitCalls(static_cast<std::size_t>(i) + 1));
    a.agentEnd->close();
    auto until = Clock::now() + kBound;
    while (f.sup->currentSession() && Clock::now() < until) std::this_thread::yield();
  }
  auto third = f.admitted();
  EXPECT_EQ(third->call("printer.print", R"({"printer":"Receipt","data":"aGk="})"),
            "error internal: print failed: 2 earlier calls to \"Receipt\" have not returned");
  EXPECT_EQ(third->call("printer.print", R"({"printer":"Office","data":"aGk="})"), "{}");
  EXPECT_EQ(f.printing.calls().size(), 3u);
  gate.fire();
  EXPECT_TRUE(f.work.waitIdle(Clock::now() + kBound));
  EXPECT_EQ(third->call("printer.print", R"({"printer":"Receipt","data":"aGk="})"), "{}");
}

// A run's end does not close its agent's connection at once: for
// ReadAfterExit it is still read and answered, so a print the agent sent
// just before it ended is carried out and its answer still goes out.
TEST(CarryOut, AnEndedRunsConnectionIsAnsweredForAWhile) {
  Event gate;
  LinkFixture f;
  f.cfg.Backoff.Min = f.cfg.Backoff.Max = 1h;
  f.cfg.ReadAfterExit = 1h;
  f.printing.gate = &gate;
  f.printing.held = 1;
  f.startRunning();
  auto a = f.admitted();
  Slot<std::string> printed;
  std::jthread print([&] { printed.tryPut(a->call("printer.print", R"({"printer":"Receipt","data":"aGk="})", 30s)); });
  ASSERT_TRUE(f.printing.waitCalls(1));
  f.exits(1);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "restarting"; }));
  EXPECT_EQ(f.sup->currentSession(), nullptr);
  gate.fire();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  EXPECT_EQ(printed.take(ctx).value_or("no answer"), "{}");
  // And what it sends after its run ended is read and answered too.
  EXPECT_EQ(a->call("ping"), "{}");
  EXPECT_FALSE(a->session->Done().fired());
}

// The wait for a printing call cut short has no answer, whatever it was
// cut by: the program's end for a print, the end of the connection for
// the others (whose work is only for the answer). The call may still
// happen, so "failed" would be untrue. Asked of the operations directly:
// by the time a connection's wait is cut its session has closed, and a
// closed session writes nothing, true or not.
TEST(CarryOut, ACutWaitForAPrintingCallHasNoAnswer) {
  struct Case {
    std::string op, params;
    bool cutByTheProgramsEnd;
  };
  const std::vector<Case> cases = {
      {"printer.print", R"({"printer":"Receipt","data":"aGk="})", true},
      {"printer.system_print", R"({"printer":"Receipt","file":"C:\r.pdf"})", true},
      {"printer.discover", "", false},
      {"printer.status", R"({"printer":"Receipt"})", false},
      {"printer.confirm", R"({"printer":"Receipt","since":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Event gate;
    FakePrinting printing;
    printing.gate = &gate;
    Tasks work;
    OpServices services;
    services.printing = &printing;
    services.work = &work;
    auto [answer, endAnswer] = Context::withCancel(Context::background());
    auto [program, endProgram] = Context::withCancel(Context::background());
    Slot<protocol::Reply> reply;
    std::jthread asking([&] { reply.tryPut(operate(services, RequestLife{answer, program}, c.op, c.params)); });
    ASSERT_TRUE(printing.waitCalls(1));
    (c.cutByTheProgramsEnd ? endProgram : endAnswer)();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    auto r = reply.take(ctx);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->unknown);
    EXPECT_FALSE(r->error) << r->error->asError().text();
    gate.fire();
    asking.join();
  }
}

// A printing call no task can take is answered as not carried out, and
// is not: with no task to be had at all, or when every task is held by a
// call stuck in its driver and the wait for a task ends first (the call is
// taken out of the queue and can no longer print). Asked of the
// operations directly, as above.
TEST(CarryOut, APrintNoTaskTookIsAnsweredNotCarriedOut) {
  const std::string print = R"({"printer":"Office","data":"aGk="})";
  {
    FakePrinting printing;
    Tasks work;
    OpServices services;
    services.printing = &printing;
    services.work = &work;
    ThreadStartsFail failing;
    auto r = operate(services, RequestLife{Context::background(), Context::background()}, "printer.print", print);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->asError().text().rfind("internal: print failed: cannot start a task: ", 0), 0u)
        << r.error->asError().text();
    EXPECT_TRUE(printing.calls().empty());
  }
  Event gate;
  FakePrinting printing;
  printing.gate = &gate;
  printing.held = 1;
  Tasks work(TasksOptions{.maxTasks = 1});
  OpServices services;
  services.printing = &printing;
  services.work = &work;
  Slot<protocol::Reply> stuck;
  std::jthread first([&] {
    stuck.tryPut(operate(services, RequestLife{Context::background(), Context::background()}, "printer.print",
                         R"({"printer":"Receipt","data":"aGk="})"));
  });
  ASSERT_TRUE(printing.waitCalls(1));
  auto [program, endProgram] = Context::withTimeout(Context::background(), 20ms);
  auto r = operate(services, RequestLife{Context::background(), program}, "printer.print", print);
  EXPECT_FALSE(r.unknown);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->asError().text().rfind("internal: print failed: not begun", 0), 0u) << r.error->asError().text();
  gate.fire();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
  ASSERT_TRUE(stuck.take(ctx).has_value());
  EXPECT_TRUE(work.waitIdle(Clock::now() + kBound));
  EXPECT_EQ(printing.calls(), std::vector<std::string>{"PrintRaw Receipt hi"});
}

// A call that has returned no longer counts against its printer, also
// when the agent's next call comes right after the answer: with one call
// stuck and room for two, every print after it is carried out.
TEST(CarryOut, ACallThatReturnedNoLongerCounts) {
  Event gate;
  LinkFixture f;
  f.printing.gate = &gate;
  f.printing.held = 1;
  f.cfg.CallsPerPrinter = 2;
  f.startRunning();
  {
    // A connection that prints, then ends while the call is stuck.
    TappedAgent stuck(f);
    stuck.admit(f);
    ASSERT_FALSE(stuck.agentEnd->write(printLine(1, "Receipt")));
    ASSERT_TRUE(f.printing.waitCalls(1));
    stuck.agentEnd->close();
    auto until = Clock::now() + kBound;
    while (f.sup->currentSession() && Clock::now() < until) std::this_thread::yield();
  }
  // Sent at once, so that each is read before the one ahead of it is done.
  TappedAgent a(f);
  a.admit(f);
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += printLine(100 + i, "Receipt");
  ASSERT_FALSE(a.agentEnd->write(lines));
  ASSERT_TRUE(a.agent->waitRead("\"ok\":", 501));
  EXPECT_EQ(TapStream::occurrences(a.agent->readText(), "have not returned"), 0);
  gate.fire();
}

// A stop asked for at the end of a session cuts short a shutdown request
// whose write waits on an agent that reads nothing.
TEST(CarryOut, StopByCutsAWriteThatWaits) {
  LinkFixture f;
  f.cfg.ShutdownGrace = 1h;
  f.cfg.ShutdownCallTimeout = 1h;
  f.startRunning();
  protocol::MemStreamOptions supOptions;
  supOptions.writeDeadline = true;
  supOptions.capacity = 1;  // past the hello's answer, writes wait until the agent reads
  auto [sup, end] = protocol::MemPipe(supOptions, {});
  f.listener.offer(sup);
  ASSERT_FALSE(end->write("{\"id\":1,\"op\":\"hello\",\"params\":{\"token\":\"" + f.token() +
                          "\",\"protocols\":[1]}}\n"));
  ASSERT_TRUE(f.logOut.waitFor("agent connected: "));
  Event returned;
  std::jthread stopper([&] {
    f.stop();
    returned.fire();
  });
  // The hello's answer, then the shutdown request, which waits.
  auto until = Clock::now() + kBound;
  while (sup->writeDeadlines().size() < 2 && Clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(sup->writeDeadlines().size(), 2u);
  f.sup->StopBy(Clock::now() + 100ms);
  const bool inTime = returned.waitUntil(Clock::now() + kBound);
  if (!inTime) end->close();  // lets the stuck write end, so the test does
  EXPECT_TRUE(inTime) << "the shutdown request's write held the stop";
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);
}

// An agent that never answers "shutdown" is killed when the call's limit
// runs out.
TEST(CarryOut, AnAgentThatNeverAnswersShutdownIsKilledWhenTheCallRunsOut) {
  LinkFixture f;
  f.cfg.ShutdownCallTimeout = 20ms;
  f.startRunning();
  auto a = f.admitted();
  a->script("shutdown", {Answer::Hold});
  f.stop();
  a->release();
  EXPECT_EQ(f.logOut.countPrefix("shutdown request failed (context deadline exceeded); killing the agent"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 2);  // the kill, then the end-of-run sweep
}

// "service.stop" is answered before the stop begins. The agent here exits
// and closes its connection as soon as it is asked to shut down, as a real
// one does, and the stop does not begin until that has happened: had the
// stop started before the answer was written, the answer would be lost.
TEST(CarryOut, TheAnswerToServiceStopIsWrittenBeforeTheStopBegins) {
  LinkFixture f;
  std::unique_ptr<FakeAgent> a;
  f.cfg.OnQuit = [&] {
    f.ctx.second();
    a->waitFor("shutdown");
  };
  f.startRunning();
  a = f.admitted();
  a->script("shutdown", {Answer::Run}, [&] {
    f.exits(1, 0);
    a->session->Close();
  });
  EXPECT_EQ(a->call("service.stop"), "{}");
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "stopped"; }));
}

// The stop does not wait for connections to end by themselves: here one
// that never says hello, with an hour to do so.
TEST(CarryOut, TheStopClosesConnectionsRatherThanWaitForThem) {
  LinkFixture f;
  f.cfg.HelloDeadline = 1h;
  f.startRunning();
  auto end = f.listener.dial();
  auto idle = f.admitted();  // also one admitted agent that stays connected
  idle->script("shutdown", {Answer::Run}, [&] { f.exits(1); });
  Event returned;
  std::jthread stopper([&] {
    f.stop();
    returned.fire();
  });
  const bool inTime = returned.waitUntil(Clock::now() + kBound);
  if (!inTime) end->close();
  EXPECT_TRUE(inTime) << "the stop waited for a connection to end by itself";
}

// A killed agent that does not end (stuck in a driver) holds the stop only
// for KillWait; the run then goes on without it.
TEST(CarryOut, AKilledAgentThatNeverEndsDoesNotHoldTheStop) {
  LinkFixture f;
  f.cfg.KillWait = 50ms;
  f.startRunning();
  auto p = f.launcher.waitStarted(1);
  p->unkillable = true;
  Event returned;
  std::jthread stopper([&] {
    f.stop();
    returned.fire();
  });
  const bool inTime = returned.waitUntil(Clock::now() + kBound);
  if (!inTime) p->exit(1);
  EXPECT_TRUE(inTime);
  EXPECT_EQ(f.logOut.countPrefix("warning: the agent did not end after it was killed"), 1);
  EXPECT_EQ(f.sup->currentStatus().State, "stopped");
}

}  // namespace
}  // namespace tessary::supervisor
