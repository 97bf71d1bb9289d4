// Agent connections over a fake listener: hello and its refusals, one agent
// at a time, the hello deadline, the status and log lines, and sessions of
// runs that are over.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/threads.h"
#include "protocol/linereader.h"
#include "supervisor/connections.h"
#include "supervisor/link_fixture.h"

namespace tessary::supervisor {
namespace {

constexpr const char* kOps =
    R"(["ping","service.stop","service.restart","printer.print","printer.system_print","printer.discover","printer.status","printer.confirm"])";

TEST(Connections, HelloAdmitsTheAgentAndShowsItInTheStatus) {
  LinkFixture f;
  f.startRunning();
  auto a = f.connect();
  EXPECT_EQ(a->hello(f.token(), R"("protocols":[2,1],"agent_version":"1.2.3","pid":42,"port":8080,"https":false)"),
            std::string(R"({"protocol":1,"supervisor_version":"dev","platform":"windows","ops":)") + kOps +
                R"(,"events":[]})");
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.Connected; }));
  auto st = f.sup->currentStatus();
  EXPECT_EQ(st.AgentVersion, "1.2.3");
  EXPECT_EQ(st.DashboardURL, "http://localhost:8080");
  EXPECT_EQ(f.logOut.countPrefix("agent connected: version 1.2.3, pid 42"), 1);
  EXPECT_EQ(f.sup->currentSession() != nullptr, true);
}

TEST(Connections, DashboardAddress) {
  EXPECT_EQ(dashboardURL(80, false), "http://localhost:80");
  EXPECT_EQ(dashboardURL(80, true), "https://localhost:80");
  EXPECT_EQ(dashboardURL(0, true), "");
  EXPECT_EQ(dashboardURL(-1, false), "");
}

TEST(Connections, TokenMatchesExactlyAndLengthFirst) {
  EXPECT_TRUE(tokenMatches("abc", "abc"));
  EXPECT_FALSE(tokenMatches("ABC", "abc"));
  EXPECT_FALSE(tokenMatches("abc", "abcd"));
  EXPECT_FALSE(tokenMatches("", "abc"));
  EXPECT_FALSE(tokenMatches("abd", "abc"));
}

// Every refusal is answered, logged only for a wrong token (once for the
// lot: the ones after it within a minute are counted), and followed by the
// connection's close.
TEST(Connections, RefusalsAreAnsweredThenTheConnectionCloses) {
  LinkFixture f;
  f.startRunning();
  std::string tok = f.token();
  std::string upper = tok;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string op, params, reply;
    bool logged;
  };
  const Case cases[] = {
      {"ping", "", "error unauthorized: send hello first", false},
      {"hello", "", "error bad_request: hello: unexpected end of JSON input", false},
      {"hello", R"({"token":7})", "error bad_request: hello: ", false},
      {"hello", R"({"token":"nope","protocols":[1]})", "error unauthorized: wrong token", true},
      {"hello", R"({"token":")" + upper + R"(","protocols":[1]})", "error unauthorized: wrong token", true},
      {"hello", R"({"token":"nope","protocols":[2]})", "error unauthorized: wrong token", true},
      {"hello", R"({"token":")" + tok + R"(","protocols":[2]})",
       "error unsupported_protocol: this supervisor speaks protocol 1", false},
      {"hello", R"({"token":")" + tok + R"(","protocols":[]})",
       "error unsupported_protocol: this supervisor speaks protocol 1", false},
      {"hello", R"({"token":")" + tok + R"("})", "error unsupported_protocol: this supervisor speaks protocol 1",
       false},
  };
  int logged = 0;
  for (const auto& c : cases) {
    auto a = f.connect();
    std::string r = a->call(c.op, c.params);
    EXPECT_EQ(r.rfind(c.reply, 0), 0u) << c.op << " " << c.params << ": " << r;
    EXPECT_TRUE(a->waitClosed()) << c.params;
    logged += c.logged;
    EXPECT_EQ(f.logOut.countPrefix("refused a pipe connection: wrong token"), logged > 0 ? 1 : 0) << c.params;
  }
  EXPECT_FALSE(f.sup->currentStatus().Connected);
  EXPECT_EQ(f.sup->currentSession(), nullptr);
  // The token never shows in the log.
  for (const auto& l : f.logOut.lines()) EXPECT_EQ(l.find(tok), std::string::npos) << l;
}

// The close that follows a refusal comes even if a later hello on the same
// connection succeeded meanwhile.
TEST(Connections, RefusalCloseAlsoEndsALaterHello) {
  LinkFixture f;
  f.cfg.RefusalClose = 300ms;
  f.startRunning();
  auto a = f.connect();
  EXPECT_EQ(a->call("ping"), "error unauthorized: send hello first");
  EXPECT_EQ(a->hello(f.token()).rfind("{\"protocol\":1", 0), 0u);
  EXPECT_TRUE(a->waitClosed());
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.Connected; }));
  ASSERT_TRUE(f.logOut.waitFor("agent disconnected from the pipe"));
}

TEST(Connections, SecondAgentIsBusyUntilTheFirstHasGone) {
  LinkFixture f;
  f.startRunning();
  auto first = f.admitted();
  auto second = f.connect();
  EXPECT_EQ(second->hello(f.token()), "error busy: another agent is connected");
  EXPECT_TRUE(second->waitClosed());
  first->session->Close();
  ASSERT_TRUE(f.logOut.waitFor("agent disconnected from the pipe"));
  auto third = f.connect();
  EXPECT_EQ(third->hello(f.token()).rfind("{\"protocol\":1", 0), 0u);
}

TEST(Connections, SilentConnectionIsClosedAtTheHelloDeadline) {
  LinkFixture f;
  f.cfg.HelloDeadline = 30ms;
  f.startRunning();
  auto start = Clock::now();
  auto silent = f.connect();
  auto agent = f.admitted();
  EXPECT_TRUE(silent->waitClosed());
  EXPECT_GE(Clock::now() - start, 30ms);
  // The admitted one stays, well past its own deadline.
  EXPECT_EQ(agent->call("ping"), "{}");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
  ctx.wait();
  EXPECT_EQ(agent->call("ping"), "{}");
}

// A gate that admits every hello, for the connections on their own.
struct OpenGate final : AgentGate {
  bool isAgentProcess(std::uint32_t) override { return false; }
  bool admits(std::string_view, std::optional<std::uint32_t>) override { return true; }
  Admission attach(const std::shared_ptr<protocol::Session>&, const helloParams&, std::string_view,
                   std::optional<std::uint32_t>) override {
    return {Admission::Attached, 1};
  }
  void detach(const std::shared_ptr<protocol::Session>&) override {}
};

// An admitted connection drops its hello deadline: an idle agent keeps no
// timer waiting, and so no timer task running.
TEST(Connections, AnAdmittedConnectionKeepsNoHelloDeadline) {
  FakeListener listener;
  Config cfg("tessary.exe", {}, "", nullptr, nullptr);
  cfg.Listener = &listener;
  cfg.HelloDeadline = cfg.RefusalClose = 1h;
  OpenGate gate;
  AgentConnections links(gate, cfg, OpServices{});
  FakeAgent agent(listener.dial());
  EXPECT_EQ(agent.hello("any").rfind("{\"protocol\":1,", 0), 0u);
  EXPECT_EQ(agent.call("ping"), "{}");
  EXPECT_EQ(links.timersWaiting(), 0u);
  // A connection that has not said hello keeps its own.
  FakeAgent silent(listener.dial());
  EXPECT_EQ(silent.call("hello", R"({"token":"any","protocols":[2]})"),
            "error unsupported_protocol: this supervisor speaks protocol 1");
  // Its deadline and its refusal's close.
  EXPECT_EQ(links.timersWaiting(), 2u);
}

// A connection's far end read and written line by line, so that the
// agent's side starts no thread of its own.
struct RawAgent {
  std::shared_ptr<protocol::MemStream> end;
  protocol::LineReader lines;
  explicit RawAgent(std::shared_ptr<protocol::MemStream> s) : end(std::move(s)), lines(*end) {
    end->setReadDeadline(Clock::now() + 10s);
  }
  std::string call(const std::string& line) {
    if (Error e = end->write(line + "\n")) return "write: " + e.text();
    auto l = lines.next();
    return l ? std::string(*l) : "read: " + l.error().text();
  }
  // The supervisor closed its end (not the read deadline that passed).
  bool closed() {
    auto l = lines.next();
    return !l && l.error().is(protocol::ErrEOF);
  }
};

// A connection whose tasks cannot be had is closed at once, saying why in
// the log, before anything it sent was read; the next one is served. Read
// through the run task's reactor, a connection has no task of its own but
// the one that answers it.
TEST(Connections, AConnectionWithoutItsTasksIsClosedSayingWhy) {
  struct Case {
    bool reactor;
    int startsLeft;  // thread starts that still succeed
    std::string logged;
  };
  const Case cases[] = {
      {false, 0, "closed a pipe connection: cannot start its task: "},
      {false, 1, "closed a pipe connection: cannot start the task that answers requests: "},
      {true, 0, "closed a pipe connection: cannot start the task that answers requests: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged + (c.reactor ? " (on the reactor)" : ""));
    LinkFixture f;
    if (!c.reactor) f.cfg.Loop = nullptr;
    f.startRunning();
    {
      ThreadStartsFail failing(c.startsLeft);
      RawAgent a(f.listener.dial());
      // It may find the connection closed already.
      (void)a.end->write(R"({"id":1,"op":"hello","params":{"token":"x","protocols":[1]}})"
                         "\n");
      EXPECT_TRUE(a.closed());
      ASSERT_TRUE(f.logOut.waitFor(c.logged));
    }
    EXPECT_EQ(f.logOut.countPrefix("refused a pipe connection"), 0);
    auto agent = f.admitted();
    EXPECT_EQ(agent->call("ping"), "{}");
  }
}

// Read through the run task's reactor, a connection takes no task but the
// one that answers it: with a single thread start left it is admitted and
// served.
TEST(Connections, ReadThroughTheReactorAConnectionTakesOnlyTheTaskThatAnswersIt) {
  LinkFixture f;
  f.startRunning();
  const std::string token = f.token(1);
  ThreadStartsFail failing(1);
  RawAgent a(f.listener.dial());
  std::string r = a.call(R"({"id":1,"op":"hello","params":{"token":")" + token +
                         R"(","protocols":[1],"agent_version":"1.2.3","pid":42,"port":8080}})");
  EXPECT_EQ(r.rfind(R"({"id":1,"ok":true,)", 0), 0u) << r;
  EXPECT_EQ(a.call(R"({"id":2,"op":"ping"})"), R"({"id":2,"ok":true,"result":{}})");
  EXPECT_EQ(f.logOut.countPrefix("closed a pipe connection"), 0);
}

// Refusals are counted only while there is a timer to write the count
// later: on the run task's reactor there always is one; without the
// reactor only while the scheduler's task can start, and without that task
// each refusal is written, none goes unsaid.
TEST(Connections, RefusalsAreCountedOnlyWhileATimerCanWriteTheCount) {
  struct Case {
    const char* name;
    bool reactor;
    // The line that says the second refusal, and how many lines begin so
    // once it is there.
    const char* then;
    int thenLines;
  };
  for (const Case& c : {Case{"on the run task's reactor", true,
                             "refused a pipe connection: wrong token (1 more in the last 2s)", 1},
                        Case{"without it, no task for the count", false, "refused a pipe connection: wrong token", 2}}) {
    SCOPED_TRACE(c.name);
    LinkFixture f;
    if (!c.reactor) f.cfg.Loop = nullptr;
    // Long enough for both refusals to come within one period.
    f.cfg.RefusalLogEvery = 2s;
    f.startRunning();
    for (int i = 0; i < 2; ++i) {
      // The connection's task and its answering task start; no other does.
      ThreadStartsFail failing(2);
      RawAgent a(f.listener.dial());
      EXPECT_EQ(a.call(R"({"id":1,"op":"hello","params":{"token":"nope","protocols":[1]}})"),
                R"({"id":1,"ok":false,"error":{"code":"unauthorized","message":"wrong token"}})");
      EXPECT_TRUE(a.closed());
    }
    ASSERT_TRUE(f.logOut.waitFor(c.then, c.thenLines));
    EXPECT_EQ(f.logOut.countPrefix("refused a pipe connection: wrong token"), 2);
  }
}

// When the connection ends while the agent still runs, the status keeps its
// version and dashboard until the agent's exit is recorded.
TEST(Connections, DetachKeepsVersionUntilTheAgentExits) {
  LinkFixture f;
  f.startRunning();
  auto a = f.admitted();
  a->session->Close();
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return !s.Connected && s.AgentVersion == "1.2.3"; }));
  EXPECT_EQ(f.sup->currentStatus().DashboardURL, "http://localhost:8080");
  EXPECT_EQ(f.logOut.countPrefix("agent disconnected from the pipe"), 1);
  f.exits(1);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "restarting"; }));
  EXPECT_EQ(f.sup->currentStatus().AgentVersion, "");
}

TEST(Connections, AfterARelaunchTheOldTokenIsRefused) {
  LinkFixture f;
  f.startRunning();
  auto old = f.admitted();
  std::string oldToken = f.token(1);
  f.exits(1);
  ASSERT_TRUE(f.launcher.waitStarted(2));
  // The old agent's session ended with its run.
  EXPECT_TRUE(old->waitClosed());
  auto again = f.connect();
  EXPECT_EQ(again->hello(oldToken), "error unauthorized: wrong token");
  auto fresh = f.admitted(2);
  EXPECT_NE(f.sup->currentSession(), nullptr);
}

// A session whose handler never returns (a print that hangs) outlives its
// agent; it must not keep the next launch's agent out.
TEST(Connections, StuckSessionOfAnEndedRunDoesNotBlockTheNextAgent) {
  Event gate;  // outlives the supervisor, whose print waits on it
  LinkFixture f;
  f.printing.gate = &gate;
  f.startRunning();
  auto old = f.admitted();
  std::jthread printing([&] { old->call("printer.print", R"({"printer":"Receipt","data":"aGk="})", 30s); });
  f.printing.waitCalls(1, kBound);
  f.exits(1);
  ASSERT_TRUE(f.launcher.waitStarted(2));
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running" && s.PID == 1001; }));
  auto next = f.connect();
  EXPECT_EQ(next->hello(f.token(2)).rfind("{\"protocol\":1", 0), 0u);
  EXPECT_EQ(f.logOut.countPrefix("agent connected: "), 2);
  gate.fire();
}

TEST(Connections, FailedAcceptIsLoggedAndRetried) {
  LinkFixture f;
  f.listener.breakAccepts(2);
  f.startRunning();
  ASSERT_TRUE(f.logOut.waitFor("pipe accept: the pipe broke", 2));
  auto a = f.admitted();
  f.stop();
  EXPECT_TRUE(f.listener.closed());
}

TEST(Connections, StopClosesTheListenerAndEveryConnection) {
  LinkFixture f;
  f.startRunning();
  auto silent = f.connect();
  auto a = f.admitted();
  a->script("shutdown", {Answer::Run}, [&] { f.exits(1); });
  f.stop();
  EXPECT_TRUE(f.listener.closed());
  EXPECT_TRUE(silent->waitClosed());
  EXPECT_TRUE(a->waitClosed());
  EXPECT_EQ(f.sup->currentStatus().State, "stopped");
}

// The version is the agent's own text; a line break in it must not write
// a second log line that looks like the supervisor's. The fixture's log
// keeps each entry the logger wrote without its final line feed, so the
// lines a log file would show are one per entry plus every line feed left
// inside one.
TEST(Connections, AgentVersionCannotForgeALogLine) {
  LinkFixture f;
  f.startRunning();
  auto fileLines = [&f] {
    std::size_t n = 0;
    for (const auto& entry : f.logOut.lines()) {
      n += 1 + static_cast<std::size_t>(std::count(entry.begin(), entry.end(), '\n'));
    }
    return n;
  };
  const std::size_t before = fileLines();
  auto a = f.connect();
  std::string r =
      a->hello(f.token(), R"("protocols":[1],"agent_version":"\n2026/01/01 00:00:00 supervisor stopped","pid":42)");
  ASSERT_EQ(r.rfind("{\"protocol\":1,", 0), 0u) << r;
  ASSERT_TRUE(f.logOut.waitFor("agent connected: "));
  EXPECT_EQ(fileLines(), before + 1);
  const std::vector<std::string> want = {"agent connected: version \\n2026/01/01 00:00:00 supervisor stopped, pid 42"};
  std::vector<std::string> connected;
  for (const auto& entry : f.logOut.lines()) {
    if (entry.rfind("agent connected: ", 0) == 0) connected.push_back(entry);
  }
  EXPECT_EQ(connected, want);
  // The status keeps the agent's text as it came; showing it is the tray's business.
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.Connected; }));
  EXPECT_EQ(f.sup->currentStatus().AgentVersion, "\n2026/01/01 00:00:00 supervisor stopped");
}

}  // namespace
}  // namespace tessary::supervisor
