// The supervisor with its agent link for real (Wine here): the real pipe,
// the test agent as the agent, real processes and job objects; every delay
// shortened through its field. Printing is a fake that records its calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "agent/agent_files.h"
#include "pipe/pipe.h"
#include "protocol/base64_encode.h"
#include "winspool/printing_windows.h"
#include "winspool/rig_windows.h"
#include "platform/launcher_windows.h"
#include "protocol/linereader.h"
#include "supervisor/fake_link.h"
#include "base/tasks.h"
#include "supervisor/harness.h"
#include "platform/usage_windows.h"

namespace tessary::supervisor {
namespace {

using testagent::CaptureWriter;
using testing::FakePrinting;
using testing::Usage;
using testing::usage;

// The supervisor, its pipe and its loop, running the test agent with args.
// The Windows launcher, whose trees can also count this test process as
// one of the agent's: for tests that speak to the pipe as the agent would,
// line by line, where the pipe admits only the agent's own processes.
class Launcher final : public platform::Launcher {
 public:
  bool testIsAgent = false;
  std::vector<std::string> environment() override { return real_->environment(); }
  Expected<std::unique_ptr<platform::Process>> start(const platform::LaunchOptions& l) override {
    return real_->start(l);
  }
  Expected<std::unique_ptr<platform::Tree>> track(platform::Process& p) override {
    auto t = real_->track(p);
    if (!t) return t;
    return std::unique_ptr<platform::Tree>(new Tree(std::move(*t), testIsAgent));
  }

 private:
  struct Tree final : platform::Tree {
    Tree(std::unique_ptr<platform::Tree> real, bool withTest) : real(std::move(real)), withTest(withTest) {}
    Error close() override { return real->close(); }
    Error kill() override { return real->kill(); }
    bool contains(std::uint32_t pid) override {
      return real->contains(pid) || (withTest && pid == ::GetCurrentProcessId());
    }
    std::unique_ptr<platform::Tree> real;
    bool withTest;
  };
  std::unique_ptr<platform::Launcher> real_ = platform::makeWindowsLauncher();
};

struct RealLink {
  CaptureWriter agentOut;
  LogLines logOut;
  logs::Logger logger{logOut};
  StatusLog statuses;
  std::unique_ptr<Launcher> launcher = std::make_unique<Launcher>();
  pipe::Listening pipe;
  FakePrinting printing;
  // Printing calls run here, as in the program.
  Tasks work;
  // The run task waits through one, as in the program.
  std::unique_ptr<Reactor> loop = std::move(Reactor::make().value());
  // What the supervisor is built from when the test starts it.
  Config cfg;
  std::unique_ptr<Supervisor> sup;
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::jthread runner;

  explicit RealLink(std::vector<std::string> args)
      : cfg(testagent::agentPath(), std::move(args), "", &agentOut, &logger) {
    auto l = pipe::Listen();
    EXPECT_TRUE(l.has_value()) << l.error().text();
    if (l) pipe = std::move(*l);
    cfg.Listener = pipe.listener.get();
    cfg.PipePath = pipe.path;
    cfg.Loop = loop.get();
    cfg.Printing = &printing;
    cfg.Work = &work;
    cfg.Backoff = {1ms, 8ms};
    cfg.PingEvery = 1h;
    cfg.ShutdownGrace = 3s;
    cfg.RefusalClose = 50ms;  // long enough for the refusal to be written first
    cfg.AcceptRetry = 1ms;
    cfg.OnStatus = [this](const Status& s) { statuses.add(s); };
  }
  ~RealLink() {
    stop();
    printing.releaseHeld();
  }

  void start() {
    sup = std::make_unique<Supervisor>(cfg, *launcher);
    runner = std::jthread([this] { sup->Run(ctx.first); });
  }
  void stop() {
    ctx.second();
    if (runner.joinable()) runner.join();
  }
  bool admitted() {
    return statuses.waitFor([](const Status& s) { return s.Connected; });
  }
};

std::vector<std::string> agent(std::initializer_list<std::string> commands) { return commands; }

TEST(LinkWindows, AgentIsAdmittedAndShownInTheStatus) {
  RealLink l(agent({"--connect", "--hello-with",
                    R"({"token":"$TOKEN","protocols":[2,1],"agent_version":"9.9","pid":$PID,"port":8443,"https":true})",
                    "--wait"}));
  l.start();
  ASSERT_TRUE(l.admitted()) << l.agentOut.text();
  ASSERT_TRUE(l.agentOut.waitFor("hello: {")) << l.agentOut.text();
  auto st = l.sup->currentStatus();
  EXPECT_EQ(st.AgentVersion, "9.9");
  EXPECT_EQ(st.DashboardURL, "https://localhost:8443");
  EXPECT_NE(l.agentOut.text().find("hello: {\"protocol\":1,\"supervisor_version\":\"dev\""), std::string::npos);
  l.stop();
  EXPECT_EQ(l.logOut.countPrefix("agent didn't exit"), 0);
  EXPECT_EQ(l.logOut.countPrefix("shutdown request failed"), 0);
  EXPECT_NE(l.agentOut.text().find("agent: shutdown asked"), std::string::npos);
}

TEST(LinkWindows, RefusalsAndBusy) {
  RealLink l(agent({"--connect", "--hello-with", R"({"token":"$TOKEN_UPPER","protocols":[1]})", "--connect",
                    "--hello-with", R"({"token":"wrong","protocols":[2]})", "--connect", "--hello-with",
                    R"({"token":"$TOKEN","protocols":[2]})", "--connect", "--call", "ping", "-", "--connect",
                    "--hello", "--connect", "--hello", "--say", "done", "--wait"}));
  l.start();
  ASSERT_TRUE(l.agentOut.waitFor("done")) << l.agentOut.text();
  std::string out = l.agentOut.text();
  EXPECT_NE(out.find("hello: error unauthorized: wrong token\r\nhello: error unauthorized: wrong token\r\n"
                     "hello: error unsupported_protocol: this supervisor speaks protocol 1\r\n"
                     "answer ping: error unauthorized: send hello first\r\nhello: {\"protocol\":1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("hello: error busy: another agent is connected\r\n"), std::string::npos) << out;
  // Both wrong tokens came within a minute: one line for them.
  EXPECT_EQ(l.logOut.countPrefix("refused a pipe connection: wrong token"), 1);
}

// How the agent takes the shutdown request decides whether it is killed.
TEST(LinkWindows, ShutdownPaths) {
  struct Case {
    std::string mode;
    std::string logged;  // the kill's reason, or empty for none
  };
  const Case cases[] = {
      {"obey", ""},
      {"late:300", ""},
      {"close", ""},
      {"stay", "agent didn't exit after shutdown; killing it"},
      {"fail", "shutdown request failed (internal: not now); killing the agent"},
      // Never answers: killed when the call's limit runs out.
      {"ignore", "shutdown request failed (context deadline exceeded); killing the agent"},
  };
  for (const auto& c : cases) {
    RealLink l(agent({"--on-shutdown", c.mode, "--connect", "--hello", "--wait"}));
    l.cfg.ShutdownGrace = 1s;
    l.cfg.ShutdownCallTimeout = 500ms;
    l.start();
    ASSERT_TRUE(l.admitted()) << c.mode;
    l.stop();
    int kills = l.logOut.countPrefix("agent didn't exit") + l.logOut.countPrefix("shutdown request failed");
    if (c.logged.empty()) {
      EXPECT_EQ(kills, 0) << c.mode;
    } else {
      EXPECT_EQ(l.logOut.countPrefix(c.logged), 1) << c.mode;
    }
  }
}

TEST(LinkWindows, SilentAgentIsKilledAfterTheThirdMissedPing) {
  RealLink l(agent({"--pings", "silent", "--connect", "--hello", "--wait"}));
  l.cfg.PingEvery = 50ms;
  l.cfg.PingTimeout = 50ms;
  l.start();
  ASSERT_TRUE(l.logOut.waitFor("agent was killed after missing pings")) << l.agentOut.text();
  EXPECT_EQ(l.logOut.countPrefix("agent didn't answer ping 3/3: context deadline exceeded"), 1);
  EXPECT_EQ(l.logOut.countPrefix("agent seems hung; killing it"), 1);
}

// The agent stops reading while a reply to it is larger than the pipe
// holds: the reply waits with the write lock held, and the pings behind it
// must still fail in time.
TEST(LinkWindows, AgentThatStoppedReadingIsKilledAfterMissedPings) {
  RealLink l(agent({"--connect", "--hello", "--stop-reading", "--send-long-op", "1000000", "--wait"}));
  l.cfg.PingEvery = 100ms;
  l.cfg.PingTimeout = 100ms;
  l.start();
  ASSERT_TRUE(l.agentOut.waitFor("sent xxx")) << l.agentOut.text();
  ASSERT_TRUE(l.logOut.waitFor("agent was killed after missing pings")) << l.agentOut.text();
  EXPECT_EQ(l.logOut.countPrefix("agent didn't answer ping 3/3: context deadline exceeded"), 1);
}

TEST(LinkWindows, ServiceRestartRestartsTheAgent) {
  RealLink l(agent({"--connect", "--hello", "--call", "service.restart", "-", "--wait"}));
  l.start();
  ASSERT_TRUE(l.logOut.waitFor("agent started (pid ", 2)) << l.agentOut.text();
  ASSERT_TRUE(l.logOut.waitFor("agent was restarted on request after ")) << l.agentOut.text();
  l.stop();
  auto lines = l.logOut.lines();
  auto at = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& s) { return s.rfind("agent was restarted on request", 0) == 0; });
  ASSERT_NE(at, lines.end());
  EXPECT_NE(at->find("; restarting in 0s"), std::string::npos) << *at;
  EXPECT_NE(l.agentOut.text().find("answer service.restart: {}"), std::string::npos);
}

// An agent that sends a print and "service.stop" and exits at once: both
// were read, so both are carried out. The receipt is printed once and the
// service stops, rather than the agent being relaunched.
TEST(LinkWindows, APrintAndAStopSentJustBeforeTheAgentExitsAreBothCarriedOut) {
  RealLink l(agent({"--connect", "--hello", "--send", "printer.print", R"({"printer":"Receipt","data":"aGk="})",
                    "--send", "service.stop", "-", "--exit", "0"}));
  l.cfg.OnQuit = l.ctx.second;
  // A relaunch waits at least a second, far longer than carrying out what
  // was read takes.
  l.cfg.Backoff.Min = l.cfg.Backoff.Max = 1h;
  l.start();
  ASSERT_TRUE(l.statuses.waitFor([](const Status& s) { return s.State == "stopped"; })) << l.agentOut.text();
  EXPECT_EQ(l.printing.calls(), (std::vector<std::string>{"PrintRaw Receipt hi"}));
  EXPECT_EQ(l.logOut.countPrefix("the agent asked to stop the service"), 1);
  EXPECT_EQ(l.logOut.countPrefix("agent started (pid "), 1);
}

// A connection of the test's own, admitted with the current token while the
// agent itself stays off the pipe.
struct Raw {
  std::shared_ptr<protocol::Stream> s;
  std::unique_ptr<protocol::LineReader> lines;
  explicit Raw(const std::string& path) {
    auto c = pipe::Dial(path, Context::withTimeout(Context::background(), 20s).first);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (c) s = *c;
    if (s) lines = std::make_unique<protocol::LineReader>(*s, protocol::LineLimits{64 * 1024, 64 * 1024 * 1024});
  }
  std::string next() {
    auto l = lines->next();
    return l ? std::string(*l) : "<" + l.error().text() + ">";
  }
  std::string ask(const std::string& line) {
    EXPECT_FALSE(s->write(line + "\n"));
    return next();
  }
};

TEST(LinkWindows, SilentConnectionIsClosedAtTheHelloDeadline) {
  RealLink l(agent({"--wait"}));
  l.cfg.HelloDeadline = 200ms;
  l.start();
  ASSERT_TRUE(l.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  auto start = Clock::now();
  Raw silent(l.pipe.path);
  ASSERT_TRUE(silent.s);
  EXPECT_EQ(silent.next(), "<EOF>");
  EXPECT_GE(Clock::now() - start, 200ms);
}

// A connection on the pipe, accepted and read through the run task's
// reactor, adds one thread only: the one that answers it.
TEST(LinkWindows, AConnectionAddsOnlyTheTaskThatAnswersIt) {
  RealLink l(agent({"--wait"}));
  l.cfg.RefusalClose = 1h;  // the refused connection stays while it is counted
  l.start();
  ASSERT_TRUE(l.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  const int before = usage().threads;
  ASSERT_GT(before, 0);
  Raw c(l.pipe.path);
  ASSERT_TRUE(c.s);
  EXPECT_EQ(c.ask(R"({"id":1,"op":"ping"})"),
            R"({"id":1,"ok":false,"error":{"code":"unauthorized","message":"send hello first"}})");
  EXPECT_EQ(usage().threads, before + 1);
}

TEST(LinkWindows, BadInputHarmsOnlyItsOwnConnection) {
  RealLink l(agent({"--wait"}));
  l.launcher->testIsAgent = true;
  l.start();
  ASSERT_TRUE(l.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  Raw me(l.pipe.path);
  ASSERT_TRUE(me.s);
  std::string hello = me.ask(R"({"id":1,"op":"hello","params":{"token":")" + l.sup->currentToken() +
                             R"(","protocols":[1]}})");
  ASSERT_EQ(hello.rfind(R"({"id":1,"ok":true,"result":{"protocol":1)", 0), 0u) << hello;

  // Lines that do not decode get no answer; the next good one does.
  ASSERT_FALSE(me.s->write("not json\n[1,2]\n\"text\"\n{\"id\":\"7\",\"op\":\"ping\"}\n{\"id\":8,\"op\":5}\n\n"));
  EXPECT_EQ(me.ask(R"({"id":9,"op":"ping"})"), R"({"id":9,"ok":true,"result":{}})");
  // Invalid UTF-8 and NUL inside strings reach printing as replacement
  // characters and a NUL, and are answered.
  EXPECT_EQ(me.ask("{\"id\":10,\"op\":\"printer.print\",\"params\":{\"printer\":\"a\xff\\u0000b\",\"data\":\"aGk=\"}}"),
            R"({"id":10,"ok":true,"result":{}})");
  EXPECT_EQ(l.printing.calls().back(), std::string("PrintRaw a\xEF\xBF\xBD") + '\0' + "b hi");

  // A request line of the longest size is served; on another connection one
  // byte more ends that connection, and only that one.
  std::string data(12 * 1024 * 1024, 'A');
  std::string head = R"({"id":11,"op":"printer.print","params":{"printer":"big","data":")";
  std::string tail = "\"}}";
  std::string pad((16 * 1024 * 1024 - 1) - head.size() - data.size() - tail.size(), ' ');
  std::string line = head + data + tail + pad;
  ASSERT_EQ(line.size(), 16u * 1024 * 1024 - 1);
  EXPECT_EQ(me.ask(line), R"({"id":11,"ok":true,"result":{}})");
  ASSERT_EQ(l.printing.calls().size(), 2u);
  EXPECT_EQ(l.printing.calls().back().size(), std::string("PrintRaw big ").size() + 9u * 1024 * 1024);

  Raw other(l.pipe.path);
  // Written on a task of its own: the supervisor stops reading once the line
  // is too long, so the end of it may wait until this side closes.
  std::jthread writer([&] { (void)other.s->write(std::string(16 * 1024 * 1024, ' ') + "\n"); });
  EXPECT_EQ(other.next(), "<EOF>");
  other.s->close();
  EXPECT_EQ(me.ask(R"({"id":12,"op":"ping"})"), R"({"id":12,"ok":true,"result":{}})");
}

// The agent dies while its print request is being served (the print
// hangs); the next agent's requests are served all the same.
TEST(LinkWindows, AgentKilledDuringAPrintLosesNoLaterRequest) {
  Event gate;  // outlives the supervisor, whose first print waits on it
  RealLink l(agent({"--connect", "--hello", "--call", "printer.print", R"({"printer":"P$PID","data":"aGk="})",
                    "--wait"}));
  l.printing.gate = &gate;
  l.printing.held = 1;
  l.start();
  l.printing.waitCalls(1, 20s);
  ASSERT_EQ(l.printing.calls().size(), 1u);
  DWORD first = static_cast<DWORD>(l.sup->currentStatus().PID);
  platform::UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, first));
  ASSERT_TRUE(h && ::TerminateProcess(h.get(), 9));
  ASSERT_TRUE(l.agentOut.waitFor("answer printer.print: {}")) << l.agentOut.text();
  auto calls = l.printing.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "PrintRaw P" + std::to_string(first) + " hi");
  EXPECT_NE(calls[1], calls[0]);
  gate.fire();
}

// "printer.print" through the pipe, Wine's spooler and a CUPS raw queue
// reaches the socket printer byte for byte; "printer.confirm" then finds
// the job gone from the queue.
TEST(LinkWindows, PrintReachesTheSocketPrinterByteExact) {
  auto q = testing::rigQueue(testagent::windowsPath(TESSARY_PRINTER_RIG), "raw");
  ASSERT_TRUE(q) << "no queue (tests/winspool/printer_rig.py cups-start)";
  testing::SocketPrinter printer(q->port);
  ASSERT_FALSE(printer.error()) << printer.error().text();
  std::string bytes = "\x1b@receipt\r\n";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\x1dV\x00";
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  RealLink l(agent({"--connect", "--hello", "--call", "printer.discover", "-", "--call", "printer.print",
                    R"({"printer":")" + q->name + R"(","data":")" + protocol::testing::encodeBase64(bytes) + R"("})",
                    "--call", "printer.confirm",
                    R"({"printer":")" + q->name + R"(","since":)" + std::to_string(since) + R"(,"timeoutMs":500})",
                    "--wait"}));
  auto real = winspool::makeWindowsPrinting();
  l.cfg.Printing = real.get();
  l.start();
  auto job = printer.nextJob(60s);
  ASSERT_TRUE(job) << l.agentOut.text();
  EXPECT_EQ(*job, bytes);
  ASSERT_TRUE(l.agentOut.waitFor("answer printer.confirm: ")) << l.agentOut.text();
  std::string out = l.agentOut.text();
  EXPECT_NE(out.find("\"" + q->name + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("answer printer.print: {}"), std::string::npos) << out;
  // Wine lists no print jobs, so it cannot confirm them (docs/testing.md).
  EXPECT_NE(out.find("answer printer.confirm: {\"status\":\"unverified\",\"reason\":\"Cannot list print jobs: "),
            std::string::npos)
      << out;
  l.stop();
}

// Waits, looking now and then, until the counts are back at most `slack`
// above the baseline; the last look.
Usage settlesTo(const Usage& base, long handleSlack, int threadSlack) {
  Usage now = usage();
  for (auto until = Clock::now() + 20s; Clock::now() < until; now = usage()) {
    if (now.handles <= base.handles + handleSlack && now.threads <= base.threads + threadSlack) break;
    Context::withTimeout(Context::background(), 50ms).first.wait();
  }
  return now;
}

// Launches a test agent of the test's own, outside the supervisor.
std::unique_ptr<platform::Process> launchClient(platform::Launcher& launcher, CaptureWriter& out,
                                                const std::string& path, const std::string& token,
                                                std::vector<std::string> args) {
  platform::LaunchOptions o;
  o.path = testagent::agentPath();
  o.args = std::move(args);
  o.env = launcher.environment();
  o.env.push_back("TESSARY_PIPE=" + path);
  o.env.push_back("TESSARY_PIPE_TOKEN=" + token);
  o.output = &out;
  auto p = launcher.start(o);
  EXPECT_TRUE(p.has_value()) << p.error().text();
  if (!p) return nullptr;
  (*p)->resume();
  return std::move(*p);
}

TEST(LinkWindows, TwoHundredConnectionsAtOnceAdmitAtMostOneAndLeaveNothingBehind) {
  RealLink l(agent({"--wait"}));
  l.start();
  ASSERT_TRUE(l.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  // A first, smaller crowd pays the one-time costs.
  {
    CaptureWriter warmOut;
    launchClient(*l.launcher, warmOut, l.pipe.path, l.sup->currentToken(), {"--open", "20"})->ended().take();
  }
  Usage base = settlesTo(usage(), 0, 0);
  CaptureWriter out;
  testagent::TempDir dir;
  std::string go = dir.file("go");
  std::vector<std::unique_ptr<platform::Process>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(
        launchClient(*l.launcher, out, l.pipe.path, l.sup->currentToken(), {"--open", "50", "--wait-file", go}));
  }
  // All 200 are open at once here; then they end together.
  ASSERT_TRUE(out.waitFor("opened: ", 4)) << out.text();
  std::string text = out.text();
  std::ofstream(dir.folder() / "go").close();
  for (auto& c : clients) ASSERT_TRUE(c && c->ended().take().exited) << out.text();
  clients.clear();  // the test's own handles to them
  int admitted = 0;
  for (auto at = text.find("opened: "); at != std::string::npos; at = text.find("opened: ", at + 1)) {
    admitted += std::stoi(text.substr(at + 8));
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_LE(admitted, 1) << text;
  // The threads library gives a lock its kernel object at the lock's first
  // contention and keeps it for the lock's life: a few long-lived locks met
  // their first contention in this crowd. One handle left per connection
  // would be 200.
  constexpr long kLazyLocks = 10;
  Usage after = settlesTo(base, kLazyLocks, 0);
  EXPECT_LE(after.handles, base.handles + kLazyLocks) << text;
  EXPECT_LE(after.threads, base.threads) << text;
}

// The token is in the agent's environment; a process outside the agent's
// tree that has it is refused all the same, and the agent then gets in.
// Once the agent has died, its token admits nobody.
TEST(LinkWindows, ATokenHolderOutsideTheAgentsTreeIsRefused) {
  testagent::TempDir dir;
  std::string rec = dir.file("rec.txt"), go = dir.file("go");
  RealLink l(agent({"--record", rec, "--wait-file", go, "--connect", "--hello", "--wait"}));
  l.cfg.Backoff.Min = 1h;  // no next launch within the test
  l.cfg.Backoff.Max = 1h;
  l.start();
  std::string token;
  for (const auto& e : testagent::readRecord(rec).env) {
    if (e.rfind("TESSARY_PIPE_TOKEN=", 0) == 0) token = e.substr(19);
  }
  ASSERT_EQ(token.size(), 64u);
  CaptureWriter out;
  auto outsider = launchClient(*l.launcher, out, l.pipe.path, token, {"--connect", "--hello"});
  ASSERT_TRUE(outsider && outsider->ended().take().exited);
  EXPECT_EQ(out.text(), "hello: error unauthorized: wrong token\r\n");
  std::ofstream(dir.folder() / "go").close();
  ASSERT_TRUE(l.admitted()) << l.agentOut.text();
  EXPECT_EQ(l.logOut.countPrefix("refused a pipe connection: wrong token"), 1);

  DWORD pid = static_cast<DWORD>(l.sup->currentStatus().PID);
  platform::UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  ASSERT_TRUE(h && ::TerminateProcess(h.get(), 9));
  ASSERT_TRUE(l.statuses.waitFor([](const Status& s) { return s.State == "restarting"; }));
  CaptureWriter late;
  auto after = launchClient(*l.launcher, late, l.pipe.path, token, {"--connect", "--hello"});
  ASSERT_TRUE(after && after->ended().take().exited);
  EXPECT_EQ(late.text(), "hello: error unauthorized: wrong token\r\n");
  EXPECT_EQ(l.sup->currentToken(), "");
}

// While the agent prints, a crowd of other connections: a thousand that
// never speak, a thousand with a wrong token, one that never reads its
// answers. The agent's requests are all answered, the program ends up
// holding what it held before, and the log grows by a line or two.
TEST(LinkWindows, AFloodOfStrangersDoesNotHoldTheAgentUp) {
  testagent::TempDir dir;
  std::string go = dir.file("go");
  std::vector<std::string> cmds{"--connect", "--hello", "--say", "linked", "--wait-file", go};
  constexpr int kPrints = 50;
  for (int i = 0; i < kPrints; ++i) {
    cmds.insert(cmds.end(), {"--call", "printer.print", R"({"printer":"P","data":"aGk="})"});
  }
  cmds.insert(cmds.end(), {"--say", "printed", "--wait"});
  RealLink l(cmds);
  l.start();
  ASSERT_TRUE(l.agentOut.waitFor("linked")) << l.agentOut.text();
  // A first, small crowd pays the one-time costs.
  for (int i = 0; i < 20; ++i) Raw warm(l.pipe.path);
  Usage base = settlesTo(usage(), 0, 0);
  const std::size_t logBefore = l.logOut.lines().size();

  std::ofstream(dir.folder() / "go").close();
  {
    std::vector<std::shared_ptr<protocol::Stream>> crowd;
    for (int i = 0; i < 1000; ++i) {
      auto c = pipe::Dial(l.pipe.path, Context::withTimeout(Context::background(), 20s).first);
      if (c) crowd.push_back(*c);
    }
    for (int i = 0; i < 1000; ++i) {
      auto c = pipe::Dial(l.pipe.path, Context::withTimeout(Context::background(), 20s).first);
      if (!c) continue;
      (void)(*c)->write(R"({"id":1,"op":"hello","params":{"token":"wrong","protocols":[1]}})" "\n");
      crowd.push_back(*c);
    }
    Raw deaf(l.pipe.path);
    ASSERT_TRUE(deaf.s);
    std::string asks;
    for (int i = 0; i < 2000; ++i) asks += R"({"id":)" + std::to_string(i) + R"(,"op":"ping"})" "\n";
    (void)deaf.s->write(asks);
    ASSERT_TRUE(l.agentOut.waitFor("printed")) << l.agentOut.text();
    std::string text = l.agentOut.text();
    int answered = 0;
    for (auto at = text.find("answer printer.print: {}"); at != std::string::npos;
         at = text.find("answer printer.print: {}", at + 1)) {
      ++answered;
    }
    EXPECT_EQ(answered, kPrints) << text;
    for (auto& c : crowd) c->close();
  }
  Usage after = settlesTo(base, 10, 0);
  EXPECT_LE(after.handles, base.handles + 10);
  EXPECT_LE(after.threads, base.threads);
  EXPECT_LE(after.privateBytes, base.privateBytes + 16 * 1024 * 1024);
  auto lines = l.logOut.lines();
  std::string added;
  for (std::size_t i = logBefore; i < lines.size(); ++i) added += lines[i] + "\n";
  EXPECT_LE(lines.size(), logBefore + 3) << added;
}

// How many restarts the next test goes through: 250 by default, which
// shows any per-restart leak plainly and takes about a minute under Wine;
// TESSARY_RESTARTS=1000 for the long run.
int restarts() {
  char buf[16];
  DWORD n = ::GetEnvironmentVariableA("TESSARY_RESTARTS", buf, sizeof(buf));
  return n > 0 && n < sizeof(buf) ? std::atoi(buf) : 250;
}

// Each launch asks for a restart as soon as it is admitted: the loop goes
// round and round, and what it holds stays flat.
TEST(LinkWindows, ManyRestartsLeaveHandlesThreadsAndMemoryFlat) {
  const int kRestarts = restarts();
  RealLink l(agent({"--connect", "--hello", "--call", "service.restart", "-", "--wait"}));
  l.cfg.OnStatus = nullptr;  // nothing here keeps what the loop publishes
  l.start();
  // Each wait is bounded; together they follow the loop round.
  auto reach = [&](int n) {
    for (int k = 5; k < n; k += 5) {
      if (!l.logOut.waitFor("agent started (pid ", k)) return false;
    }
    return l.logOut.waitFor("agent started (pid ", n);
  };
  ASSERT_TRUE(reach(50)) << l.logOut.lines().back();
  Usage base = usage();
  ASSERT_TRUE(reach(kRestarts)) << l.logOut.lines().back();
  Usage after = usage();
  l.stop();
  std::printf("restarts 50 to %d: handles %ld to %ld, threads %d to %d, private bytes %zu to %zu\n", kRestarts,
              base.handles, after.handles, base.threads, after.threads, base.privateBytes, after.privateBytes);
  EXPECT_LE(after.handles, base.handles + 20);
  EXPECT_LE(after.threads, base.threads + 4);
  EXPECT_LE(after.privateBytes, base.privateBytes + 4 * 1024 * 1024);
  EXPECT_EQ(l.logOut.countPrefix("agent was killed"), 0);
}

}  // namespace
}  // namespace tessary::supervisor
