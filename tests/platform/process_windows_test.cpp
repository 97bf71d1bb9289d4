// The Windows launcher against real processes: test-agent.exe is started as
// the agent, and what it reports (its record file, its output, its exit
// code, its child's pid) is checked.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent_files.h"
#include "agent/record.h"
#include "base/random.h"
#include "base/reactor.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/handle_windows.h"
#include "platform/instance.h"
#include "platform/launcher_windows.h"
#include "platform/peer_windows.h"
#include "platform/security_windows.h"
#include "platform/usage_windows.h"
#include "logs/console.h"
#include "logs/daily.h"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;
using testagent::agentPath;
using testagent::CaptureWriter;
using testagent::kBoundMs;
using testagent::processEnds;
using testagent::processRunning;
using testagent::readFile;
using testagent::readPid;
using testagent::readRecord;
using testagent::TempDir;
using testagent::fileExists;

class FailingWriter : public Writer {
 public:
  const Error err = Error::make("disk full");
  Expected<std::size_t> write(std::string_view) override {
    calls_.fetch_add(1);
    return fail(err);
  }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
};

bool sameFolder(std::string a, std::string b) {
  for (auto* s : {&a, &b}) {
    while (s->size() > 3 && (s->back() == '\\' || s->back() == '/')) s->pop_back();
    std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return a == b;
}

class LauncherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Launcher> launcher = makeWindowsLauncher();
  CaptureWriter out;
  TempDir tmp;

  LaunchOptions launch(std::vector<std::string> args) {
    LaunchOptions s;
    s.path = agentPath();
    s.args = std::move(args);
    s.env = launcher->environment();
    s.output = &out;
    return s;
  }

  // Every process a test starts ends with the test, also when an assertion
  // cut the test short.
  ~LauncherTest() override {
    for (auto& p : procs_) p->terminate(1);
  }

  Process* start(const LaunchOptions& s) {
    auto p = launcher->start(s);
    if (!p && p.error().code() == ERROR_INTERNAL_ERROR) {
      // Wine's CreateProcessW says this when the new process died inside
      // Wine's own start-up, before anything of the program ran (seen once
      // in about a thousand launches, on a loaded machine). The same launch
      // is made once more; a second failure is a failure.
      std::fprintf(stderr, "note: start failed (%s); trying once more\n", p.error().text().c_str());
      p = launcher->start(s);
    }
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return nullptr;
    }
    procs_.push_back(std::move(*p));
    return procs_.back().get();
  }

  // Waits for the process with a bound; a process that outlives it is
  // terminated so the test fails instead of hanging.
  WaitResult waitBounded(Process& p) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(kBoundMs));
    if (auto r = p.ended().take(ctx)) return *r;
    ADD_FAILURE() << "process " << p.pid() << " did not end in time";
    p.terminate(99);
    return p.ended().take();
  }

  // Starts, resumes and waits.
  WaitResult run(const LaunchOptions& s) {
    Process* p = start(s);
    if (!p) return {};
    EXPECT_FALSE(p->resume());
    return waitBounded(*p);
  }

 private:
  std::vector<std::unique_ptr<Process>> procs_;
};

// Restores the working folder and PATH that a test changes.
class ProcessStateGuard {
 public:
  ProcessStateGuard() {
    wchar_t buf[MAX_PATH * 4];
    cwd_.assign(buf, ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(buf)), buf));
    DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    path_.resize(n);
    n = ::GetEnvironmentVariableW(L"PATH", path_.data(), n);
    path_.resize(n);
  }
  ~ProcessStateGuard() {
    ::SetCurrentDirectoryW(cwd_.c_str());
    ::SetEnvironmentVariableW(L"PATH", path_.c_str());
  }

 private:
  std::wstring cwd_, path_;
};

const std::vector<std::string> kTrickyArgs = {
    "",        "plain",        "two words", "tab\there",   "\"",         "say \"hi\"", "back\\slash",
    "end\\",   "end space\\",  "\\\"",      "a\\\\\"b c",  "C:\\dir x\\", "--",        "-agent=x",
    "%PATH%",  "^&|<>()",      "\xC3\xBC\xE2\x82\xAC", "line\nbreak"};

TEST_F(LauncherTest, ArgumentsArriveUnchangedForEveryFormOfAgentPath) {
  ProcessStateGuard restore;
  std::filesystem::path agent(toWide(agentPath()).value());
  std::filesystem::path agentDir = agent.parent_path();
  // Relative: from the supervisor's working folder, one folder up.
  ASSERT_TRUE(::SetCurrentDirectoryW(agentDir.parent_path().c_str()));
  std::string relative = fromWide((agentDir.filename() / agent.filename()).wstring());
  // Bare: found on PATH, with .EXE from PATHEXT.
  std::wstring newPath = agentDir.wstring() + L";" + std::wstring(_wgetenv(L"PATH"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", newPath.c_str()));
  std::string bare = fromWide(agent.stem().wstring());

  for (const std::string& path : {agentPath(), relative, bare}) {
    SCOPED_TRACE(path);
    std::string rec = tmp.file("args-" + randomHex(4));
    std::vector<std::string> args = {"--record", rec, "--"};
    args.insert(args.end(), kTrickyArgs.begin(), kTrickyArgs.end());
    LaunchOptions s = launch(args);
    s.path = path;
    WaitResult r = run(s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0u) << out.text();
    std::vector<std::string> want = {path};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(readRecord(rec).args, want);
  }
}

TEST_F(LauncherTest, WorkingFolderIsTheGivenOneOrTheSupervisors) {
  std::string rec = tmp.file("cwd");
  LaunchOptions s = launch({"--record", rec});
  s.dir = tmp.path();
  run(s);
  EXPECT_TRUE(sameFolder(readRecord(rec).cwd, tmp.path()));

  std::string rec2 = tmp.file("cwd2");
  run(launch({"--record", rec2}));
  wchar_t buf[MAX_PATH * 4];
  std::string own = fromWide(std::wstring_view(buf, ::GetCurrentDirectoryW(MAX_PATH * 4, buf)));
  EXPECT_TRUE(sameFolder(readRecord(rec2).cwd, own));
}

TEST_F(LauncherTest, EnvironmentIsTheListWithLaterNamesWinningWithoutCase) {
  std::string rec = tmp.file("env");
  // Inherited from the supervisor's own environment, then overridden.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"tessary_pipe", L"old"));
  LaunchOptions s = launch({"--record", rec});
  ::SetEnvironmentVariableW(L"tessary_pipe", nullptr);
  ASSERT_NE(std::find(s.env.begin(), s.env.end(), "tessary_pipe=old"), s.env.end());
  s.env.push_back("Tessary_Test_Value=\xC3\xBC");
  s.env.push_back("TESSARY_PIPE=new");
  // One variable for the system, whose case table folds ä to Ä too.
  s.env.push_back("Tessary_\xC3\xA4=first");
  s.env.push_back("TESSARY_\xC3\x84=last");
  run(s);
  auto env = readRecord(rec).env;
  std::vector<std::string> pipe;
  for (const auto& e : env) {
    std::string name(envName(e));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == "TESSARY_PIPE") pipe.push_back(e);
  }
  EXPECT_EQ(pipe, std::vector<std::string>{"TESSARY_PIPE=new"});
  EXPECT_NE(std::find(env.begin(), env.end(), "Tessary_Test_Value=\xC3\xBC"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "TESSARY_\xC3\x84=last"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "Tessary_\xC3\xA4=first"), env.end());
  // Nothing else is lost or added. (Wine hands the entries to the child in
  // an order of its own, so only the sets are compared.)
  auto want = windowsEnvironment(s.env, systemNameOrder);
  std::sort(want.begin(), want.end());
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, want);
}

// The order CreateProcessW's environment block is sorted in: without
// case by the system's table, letters beyond ASCII included, and by UTF-16
// unit.
TEST(SystemNameOrder, FoldsLettersBeyondAsciiAndComparesUtf16Units) {
  struct Case {
    std::u16string a, b;
    int sign;
  };
  const Case cases[] = {
      {u"Path", u"PATH", 0},         {u"a", u"B", -1},          {u"_X", u"a", 1},
      {u"A", u"A!", -1},             {u"\u00E4", u"\u00C4", 0}, {u"\u00E4", u"\u00D6", -1},
      {u"\u00E9", u"F", 1},          {u"=C:", u"A", -1},        {u"\U0001F600", u"\uFF5E", -1},
  };
  for (const Case& c : cases) {
    int r = systemNameOrder(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << toUtf8(c.a) << " vs " << toUtf8(c.b);
  }
  const std::vector<std::string> env = {"\xC3\xB6=1", "\xC3\xA4=2", "\xC3\x84=3", "Z=4", "path=5", "PATH=6"};
  EXPECT_EQ(windowsEnvironment(env, systemNameOrder),
            (std::vector<std::string>{"PATH=6", "Z=4", "\xC3\x84=3", "\xC3\xB6=1"}));
}

// Test-agent arguments that write 40 lines to standard output and
// standard error in turn; the output they make, in write order.
std::string interleavedLines(std::vector<std::string>& args) {
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string line = (i % 2 ? "err " : "out ") + std::to_string(i) + std::string(300, 'x') + "\n";
    args.push_back(i % 2 ? "--stderr" : "--stdout");
    args.push_back(line);
    want += line;
  }
  return want;
}

TEST_F(LauncherTest, StdoutAndStderrArriveInterleavedInWriteOrder) {
  std::vector<std::string> args;
  std::string want = interleavedLines(args);
  WaitResult r = run(launch(args));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0u);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(out.text(), want);
}

TEST_F(LauncherTest, StandardInputIsTheNullDevice) {
  WaitResult r = run(launch({"--copy-stdin", "--stdout", "done"}));
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(out.text(), "done");
}

TEST_F(LauncherTest, ExitCodesAreUnsigned32Bit) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"0", 0}, {"1", 1}, {"2147483647", 2147483647u}, {"0x80000000", 0x80000000u}, {"0xC0000005", 0xC0000005u}};
  for (const auto& [arg, code] : cases) {
    WaitResult r = run(launch({"--exit", arg}));
    EXPECT_TRUE(r.exited) << arg;
    EXPECT_EQ(r.code, code) << arg;
    EXPECT_FALSE(r.err) << arg << ": " << r.err.text();
  }
}

TEST_F(LauncherTest, MissingProgramFailsToStart) {
  struct Case {
    std::string path, text;
  };
  std::string missing = tmp.file("missing.exe");
  const Case cases[] = {
      {missing, "start \"" + missing + "\": "},
      {"no-such-tessary-agent", "\"no-such-tessary-agent\" is not a program in any folder of PATH"},
      {"", "no program given"},
  };
  for (const auto& c : cases) {
    LaunchOptions s = launch({});
    s.path = c.path;
    auto p = launcher->start(s);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().text().substr(0, c.text.size()), c.text) << p.error().text();
  }
  LaunchOptions s = launch({});
  s.path = missing;
  EXPECT_EQ(launcher->start(s).error().code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// Paths that CreateProcessW takes only up to MAX_PATH are refused before
// the launch, the limit named; one character less goes on to the launch.
TEST_F(LauncherTest, TooLongAProgramPathOrWorkingFolderIsRefusedBeforeTheLaunch) {
  // A folder whose full path is exactly n characters long.
  auto folderOf = [&](std::size_t n) {
    std::filesystem::path base = tmp.path();
    std::string full = base.string();
    std::filesystem::path dir = base;
    while (full.size() + 1 < n) {
      std::size_t part = std::min<std::size_t>(100, n - full.size() - 1);
      dir /= std::string(part, 'd');
      full = dir.string();
    }
    std::filesystem::create_directories(dir);
    EXPECT_EQ(dir.string().size(), n);
    return dir.string();
  };
  const std::string agentName = "\\a.exe";
  const std::string longAgent = folderOf(260 - agentName.size()) + agentName;  // 260 characters
  const std::string fitAgent = folderOf(259 - agentName.size()) + agentName;   // 259
  ASSERT_EQ(longAgent.size(), 260u);
  std::filesystem::copy_file(agentPath(), longAgent);
  std::filesystem::copy_file(agentPath(), fitAgent);
  struct Case {
    std::string path, dir, refusal;  // no refusal: it runs
  };
  const Case cases[] = {
      {longAgent, "", "start \"" + longAgent +
                          "\": its path is 260 characters long; Windows starts programs from paths of at most 259"},
      {fitAgent, "", ""},
      {agentPath(), folderOf(259),
       "start \"" + agentPath() +
           "\": its working folder is 259 characters long; Windows starts programs in folders of at most 258"},
      {agentPath(), folderOf(258), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.dir);
    LaunchOptions s = launch({"--exit", "7"});
    s.path = c.path;
    s.dir = c.dir;
    if (c.refusal.empty()) {
      WaitResult w = run(s);
      EXPECT_TRUE(w.exited);
      EXPECT_EQ(w.code, 7u);
      continue;
    }
    auto p = launcher->start(s);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.refusal);
  }
}

// Whose a process is comes from its token alone: its user and its session
// (TokenSessionId), the same as the system's own answer for the session.
TEST_F(LauncherTest, AProcessOwnerIsItsTokensUserAndSession) {
  Process* p = start(launch({"--wait"}));
  ASSERT_NE(p, nullptr);
  auto mine = ownerOfProcess(::GetCurrentProcessId());
  auto child = ownerOfProcess(p->pid());
  ASSERT_TRUE(mine) << mine.error().text();
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(*child, *mine);
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(p->pid(), &session));
  EXPECT_EQ(child->session, session);
  EXPECT_EQ(child->sid.rfind("S-1-", 0), 0u) << child->sid;
  EXPECT_TRUE(isOwnPeer(p->pid()));
  p->terminate(1);
  waitBounded(*p);
}

TEST_F(LauncherTest, NulInAnArgumentFailsToStart) {
  auto p = launcher->start(launch({std::string("a\0b", 3)}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrInvalidArgument));
}

TEST_F(LauncherTest, NothingRunsBeforeResume) {
  std::string rec = tmp.file("early");
  Process* p = start(launch({"--record", rec}));
  ASSERT_TRUE(p);
  // Still suspended: ending it now leaves no record behind.
  EXPECT_TRUE(processRunning(p->pid()));
  EXPECT_FALSE(p->terminate(7));
  WaitResult r = waitBounded(*p);
  EXPECT_EQ(r.code, 7u);
  EXPECT_FALSE(fileExists(rec));
}

TEST_F(LauncherTest, TerminateEndsTheProcessWithTheCode) {
  Process* p = start(launch({"--wait"}));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->resume());
  EXPECT_FALSE(p->terminate(42));
  WaitResult r = waitBounded(*p);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 42u);
}

TEST_F(LauncherTest, KillingTheTreeEndsTheAgentAndItsChild) {
  std::string pidFile = tmp.file("child");
  Process* p = start(launch({"--spawn-child", pidFile, "--wait"}));
  ASSERT_TRUE(p);
  auto tree = launcher->track(*p);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_FALSE(p->resume());
  DWORD child = readPid(pidFile);
  ASSERT_TRUE(processRunning(child));
  EXPECT_FALSE((*tree)->kill());
  WaitResult r = waitBounded(*p);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 1u);
  EXPECT_TRUE(processEnds(child));
  EXPECT_FALSE((*tree)->close());
}

// The tree tells the agent's processes from all others: the agent and the
// child it started are in it, the test itself is not, and once the tree is
// closed nothing is.
TEST_F(LauncherTest, TheTreeKnowsWhichProcessesAreInIt) {
  std::string pidFile = tmp.file("child");
  Process* p = start(launch({"--spawn-child", pidFile, "--wait"}));
  ASSERT_TRUE(p);
  auto tree = launcher->track(*p);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_FALSE(p->resume());
  DWORD child = readPid(pidFile);
  EXPECT_TRUE((*tree)->contains(p->pid()));
  EXPECT_TRUE((*tree)->contains(child));
  EXPECT_FALSE((*tree)->contains(::GetCurrentProcessId()));
  EXPECT_FALSE((*tree)->contains(0));
  EXPECT_FALSE((*tree)->kill());
  waitBounded(*p);
  EXPECT_FALSE((*tree)->close());
  EXPECT_FALSE((*tree)->contains(p->pid()));
}

// The agent's output is a pipe that only this user may open, as the
// agent's private pipe is.
TEST_F(LauncherTest, TheOutputPipeIsTheUsersAlone) {
  WaitResult r = run(launch({"--output-dacl"}));
  EXPECT_EQ(r.code, 0u);
  auto sid = currentUserSID();
  ASSERT_TRUE(sid) << sid.error().text();
  EXPECT_EQ(out.text(), "output dacl: protected 1, entries 1, allowed " + *sid + "\r\n");
}

TEST_F(LauncherTest, ClosingTheTreeEndsTheChildOfAnAgentThatExitedByItself) {
  std::string pidFile = tmp.file("child");
  LaunchOptions s = launch({"--spawn-child", pidFile, "--stdout", "bye", "--exit", "3"});
  s.waitDelay = 50ms;
  Process* p = start(s);
  ASSERT_TRUE(p);
  auto tree = launcher->track(*p);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_FALSE(p->resume());
  WaitResult r = waitBounded(*p);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 3u);
  EXPECT_EQ(out.text(), "bye");
  DWORD child = readPid(pidFile);
  EXPECT_TRUE(processRunning(child));
  EXPECT_FALSE((*tree)->close());
  EXPECT_TRUE(processEnds(child));
}

TEST_F(LauncherTest, ChildHoldingTheOutputEndsTheWaitAfterTheDelay) {
  std::string pidFile = tmp.file("child");
  LaunchOptions s = launch({"--spawn-child", pidFile, "--stdout", "before", "--exit", "0"});
  s.waitDelay = 100ms;
  Process* p = start(s);
  ASSERT_TRUE(p);
  auto tree = launcher->track(*p);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_FALSE(p->resume());
  WaitResult r = waitBounded(*p);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0u);
  EXPECT_TRUE(r.err.is(ErrWaitDelay)) << r.err.text();
  EXPECT_EQ(out.text(), "before");
  DWORD child = readPid(pidFile);
  EXPECT_FALSE((*tree)->kill());
  EXPECT_TRUE(processEnds(child));
  (*tree)->close();
}

TEST_F(LauncherTest, TreeEndsWhenTheProcessHoldingItDies) {
  // This test program, started again as a tree holder (see
  // windows_test_main.cpp), launches the agent into a tree and is then
  // killed without closing anything.
  auto self = exePath();
  ASSERT_TRUE(self);
  LaunchOptions s = launch({});
  s.path = *self;
  s.env.push_back("TESSARY_TREE_HOLDER=" + tmp.path());
  s.env.push_back("TESSARY_TREE_HOLDER_PARENT=" + std::to_string(::GetCurrentProcessId()));
  Process* holder = start(s);
  ASSERT_TRUE(holder);
  ASSERT_FALSE(holder->resume());
  DWORD agent = readPid(tmp.file("agent"));
  DWORD child = readPid(tmp.file("child"));
  ASSERT_TRUE(processRunning(agent));
  ASSERT_TRUE(processRunning(child));
  EXPECT_FALSE(holder->terminate(9));
  WaitResult r = waitBounded(*holder);
  EXPECT_EQ(r.code, 9u);
  EXPECT_TRUE(processEnds(agent));
  EXPECT_TRUE(processEnds(child));
}

// A writer that fails, or takes only part of each chunk, never stops the
// reading: the agent's every write succeeds and its exit is its own.
TEST_F(LauncherTest, AWriterThatFailsNeverStopsTheOutputBeingRead) {
  struct ShortWriter : Writer {
    Expected<std::size_t> write(std::string_view data) override { return data.size() / 2; }
  } shortWriter;
  FailingWriter failing;
  for (Writer* w : {static_cast<Writer*>(&failing), static_cast<Writer*>(&shortWriter)}) {
    SCOPED_TRACE(w == &failing ? "failing" : "short");
    // 4 MiB: far more than the pipe holds, so a reader that stopped would
    // leave the agent blocked, or failing, on a full pipe.
    LaunchOptions s = launch({"--pour", "4194304", std::string(1000, 'd'), "--exit", "5"});
    s.output = w;
    WaitResult r = run(s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 5u) << "the agent's writes failed (250) or it was not let finish";
    EXPECT_FALSE(r.err) << r.err.text();
  }
  EXPECT_GT(failing.calls(), 1);
}

// The real daily log behind the real output pipe: while the log cannot be
// written (its file held by another program without sharing, its folder's
// place taken by a file) the agent writes a megabyte, every write
// succeeding; once the log is back, its file begins with how much was
// lost and why.
TEST_F(LauncherTest, OutputIntoALogThatCannotBeWrittenIsDrainedAndTheLossTold) {
  struct Case {
    const char* name;
    bool lockFile;  // else the folder's place is taken by a file
  } cases[] = {{"the file is locked", true}, {"the folder is a file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    const std::string dir = data.file("logs");
    const std::string file = dir + "\\agent-output-2025-03-07.log";
    UniqueFile lock;
    if (c.lockFile) {
      ASSERT_TRUE(::CreateDirectoryW(toWide(dir)->c_str(), nullptr));
      lock.reset(::CreateFileW(toWide(file)->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
      ASSERT_TRUE(lock);
    } else {
      UniqueFile blocker(::CreateFileW(toWide(dir)->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
      ASSERT_TRUE(blocker);
    }
    logs::Daily daily(dir, "agent-output", 7, [] { return logs::LocalTime{2025, 3, 7, 12, 0, 0}; });
    daily.What = "the agent's output";
    daily.Counts = logs::Counting::bytes;
    daily.RetryEvery = Duration::zero();
    CaptureWriter console;
    logs::Tee tee(daily, console);
    const std::string go = data.file("go");
    LaunchOptions s = launch({"--pour", "1048576", std::string(4096, 'o'), "--wait-file", go, "--say", "after",
                              "--exit", "7"});
    s.output = &tee;
    Process* p = start(s);
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->resume());
    ASSERT_TRUE(console.waitFor("poured 1048576\r\n")) << console.text().size();
    EXPECT_NE(daily.problem(), "");
    if (c.lockFile) {
      lock.reset();
    } else {
      ASSERT_TRUE(::DeleteFileW(toWide(dir)->c_str()));
    }
    std::ofstream(go) << "go";
    WaitResult r = waitBounded(*p);
    EXPECT_EQ(r.code, 7u);
    EXPECT_FALSE(r.err) << r.err.text();
    daily.close();
    std::string text = readFile(file);
    EXPECT_TRUE(text.starts_with("2025/03/07 12:00:00 warning: 1.0 MiB of the agent's output could not be written "
                                 "(12:00:00): "))
        << text.substr(0, 300);
    EXPECT_TRUE(text.ends_with("\nafter\r\n")) << text.size() << " bytes";
    EXPECT_EQ(daily.problem(), "");
  }
}

TEST_F(LauncherTest, OnlyTheOutputAndInputHandlesAreInherited) {
  // An unrelated inheritable handle of the supervisor must not reach the
  // agent: once the supervisor closes its write end, the pipe is broken
  // only if no agent holds a copy.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(::CreatePipe(&rd, &wr, &sa, 0));
  UniqueHandle readEnd(rd), writeEnd(wr);
  Process* p = start(launch({"--wait"}));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->resume());
  writeEnd.reset();
  DWORD avail = 0;
  EXPECT_FALSE(::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  p->terminate(1);
  waitBounded(*p);
}


// The same launches watched through a reactor, which this test's task runs
// while it waits.
class ReactorLauncherTest : public LauncherTest {
 protected:
  std::unique_ptr<Reactor> reactor = [] {
    auto r = Reactor::make();
    return r ? std::move(*r) : nullptr;
  }();

  LaunchOptions launch(std::vector<std::string> args) {
    LaunchOptions s = LauncherTest::launch(std::move(args));
    s.reactor = reactor.get();
    return s;
  }

  std::unique_ptr<Process> startOwned(const LaunchOptions& s) {
    auto p = launcher->start(s);
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return nullptr;
    }
    return std::move(*p);
  }

  // Runs the reactor until the process is reported ended, within a bound.
  std::optional<WaitResult> serveUntilEnded(Process& p, DWORD boundMs = kBoundMs) {
    Selector sel(*reactor);
    sel.watch(p.ended());
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      if (auto r = p.ended().tryTake()) return r;
      if (Clock::now() >= end) return std::nullopt;
      sel.wait(end);
    }
  }

  WaitResult runOnReactor(const LaunchOptions& s) {
    auto p = startOwned(s);
    if (!p) return {};
    EXPECT_FALSE(p->resume());
    auto r = serveUntilEnded(*p);
    if (!r) {
      ADD_FAILURE() << "process " << p->pid() << " did not end in time";
      p->terminate(99);
      return {};
    }
    return *r;
  }
};

TEST_F(ReactorLauncherTest, OutputArrivesWholeAndInOrder) {
  std::vector<std::string> args;
  std::string want = interleavedLines(args);
  // Far more than the pipe holds, after the lines: every byte is read.
  args.insert(args.end(), {"--pour", "1048000", std::string(1000, 'p')});
  WaitResult r = runOnReactor(launch(args));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0u);
  EXPECT_FALSE(r.err) << r.err.text();
  std::string got = out.text();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(0, want.size()), want);
  const std::string poured = std::string(1048000, 'p') + "poured 1048000\r\n";
  EXPECT_TRUE(got.substr(want.size()) == poured) << got.size() - want.size() << " bytes after the lines, ending "
                                                   << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
}

TEST_F(ReactorLauncherTest, ExitCodesAreReported) {
  for (std::string code : {"0", "7", "0xC0000005"}) {
    WaitResult r = runOnReactor(launch({"--stdout", "x", "--exit", code}));
    EXPECT_TRUE(r.exited) << code;
    EXPECT_EQ(r.code, static_cast<std::uint32_t>(std::stoul(code, nullptr, 0))) << code;
    EXPECT_FALSE(r.err) << code << ": " << r.err.text();
  }
}

TEST_F(ReactorLauncherTest, AGrandchildHoldingTheOutputEndsTheWaitAfterTheDelay) {
  std::string pidFile = tmp.file("child");
  LaunchOptions s = launch({"--spawn-child", pidFile, "--stdout", "before", "--exit", "4"});
  s.waitDelay = 100ms;
  auto p = startOwned(s);
  ASSERT_TRUE(p);
  auto tree = launcher->track(*p);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_FALSE(p->resume());
  auto r = serveUntilEnded(*p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 4u);
  EXPECT_TRUE(r->err.is(ErrWaitDelay)) << r->err.text();
  EXPECT_EQ(out.text(), "before");
  DWORD child = readPid(pidFile);
  EXPECT_TRUE(processRunning(child));
  EXPECT_FALSE((*tree)->kill());
  EXPECT_TRUE(processEnds(child));
}

TEST_F(ReactorLauncherTest, NoTaskIsStartedToWatchTheProcess) {
  const int before = testing::ownThreads();
  ASSERT_GT(before, 0u);
  std::string go = tmp.file("go");
  auto p = startOwned(launch({"--stdout", "hello", "--wait-file", go, "--exit", "2"}));
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->resume());
  EXPECT_EQ(testing::ownThreads(), before);
  std::ofstream(go).put('x');
  auto r = serveUntilEnded(*p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 2u);
  EXPECT_EQ(out.text(), "hello");
}

TEST_F(ReactorLauncherTest, DestroyedBeforeItsEndItLeavesNothingWithTheReactor) {
  std::string go = tmp.file("go");
  auto p = startOwned(launch({"--stdout", "partial", "--wait-file", go, "--stdout", "late"}));
  ASSERT_TRUE(p);
  auto tree = launcher->track(*p);
  ASSERT_TRUE(tree) << tree.error().text();
  ASSERT_FALSE(p->resume());
  // Served until its first output has been read, with a read under way.
  const auto end = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (out.text() != "partial" && Clock::now() < end) reactor->runOnce(Clock::now() + 10ms);
  ASSERT_EQ(out.text(), "partial");
  const DWORD pid = p->pid();
  p.reset();
  // Its handles are gone from the reactor: all of its places are free.
  std::vector<UniqueHandle> events;
  for (std::size_t i = 0; i < Reactor::kMaxHandles; ++i) {
    events.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(reactor->add(events.back().get(), [] {})) << i;
  }
  // The agent goes on and writes; nothing of the old Process is called.
  std::ofstream(go).put('x');
  EXPECT_TRUE(processEnds(pid));
  reactor->runOnce(Clock::now());
  EXPECT_EQ(out.text(), "partial");
  (*tree)->close();
}

TEST_F(LauncherTest, EnvironmentIsACopyOfOurs) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"Tessary_Env_Check", L"\u00fc v"));
  auto env = launcher->environment();
  ::SetEnvironmentVariableW(L"Tessary_Env_Check", nullptr);
  EXPECT_NE(std::find(env.begin(), env.end(), "Tessary_Env_Check=\xC3\xBC v"), env.end());
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) {
    std::string name(envName(e));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    return name == "PATH";
  }));
}

}  // namespace
}  // namespace tessary::platform
