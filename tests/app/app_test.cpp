// The real tessary-supervisor.exe, run under Windows (Wine here) with the
// test agent as its agent: command line, folders, logs, single instance,
// stop requests and the process tree as a till would see them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/agent_files.h"
#include "agent/record.h"
#include "base/slot.h"
#include "base/text.h"
#include "platform/launcher_windows.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testagent::CaptureWriter;
using testagent::processEnds;
using testagent::readFile;
using testagent::readPid;
using testagent::readRecord;
using testagent::TempDir;

constexpr auto kBound = 20s;

std::string supervisorPath() { return testagent::windowsPath(TESSARY_SUPERVISOR_EXE); }

// One supervisor process; terminated if the test leaves it running.
class Supervisor {
 public:
  Supervisor(const std::string& exe, std::vector<std::string> args, const std::string& cwd) {
    platform::LaunchOptions launch;
    launch.path = exe;
    launch.args = std::move(args);
    launch.dir = cwd;
    launch.env = launcher_->environment();
    launch.env.push_back("TESSARY_APP_TEST=inherited");
    launch.output = &out;
    auto p = launcher_->start(launch);
    if (!p) {
      startError = p.error();
      return;
    }
    proc_ = std::move(*p);
    proc_->resume();
    waiter_ = std::jthread([this] { exit_.tryPut(proc_->wait()); });
  }
  ~Supervisor() {
    if (proc_ && !result_) proc_->terminate(1);
  }

  std::uint32_t pid() const { return proc_->pid(); }

  // Waits for the process to end; its exit code, or -1 on time-out.
  std::int64_t waitExit() {
    if (!result_) {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
      auto r = exit_.take(ctx);
      if (!r) return -1;
      result_ = *r;
    }
    return result_->exited ? static_cast<std::int64_t>(result_->code) : -1;
  }

  // What `taskkill /pid N` (without /f) does: WM_CLOSE to the process's
  // top-level windows.
  bool requestClose() {
    struct Find {
      DWORD pid;
      int sent = 0;
    } find{pid()};
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          auto* f = reinterpret_cast<Find*>(lp);
          DWORD owner = 0;
          GetWindowThreadProcessId(h, &owner);
          if (owner == f->pid) {
            PostMessageW(h, WM_CLOSE, 0, 0);
            ++f->sent;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.sent > 0;
  }

  void kill() { proc_->terminate(1); }

  CaptureWriter out;
  Error startError;

 private:
  std::unique_ptr<platform::Launcher> launcher_ = platform::makeWindowsLauncher();
  std::unique_ptr<platform::Process> proc_;
  Slot<platform::WaitResult> exit_;
  std::optional<platform::WaitResult> result_;
  std::jthread waiter_;
};

// The single file of a daily log family in dir.
std::string readDaily(const fs::path& dir, const std::string& prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind(prefix + "-", 0) == 0 && name.size() == prefix.size() + 15) return readFile(e.path().string());
  }
  return {};
}

// How many entries of the environment have this name.
int envCount(const testagent::Record& r, const std::string& name) {
  int n = 0;
  for (const auto& e : r.env) n += e.rfind(name + "=", 0) == 0;
  return n;
}

// The agent's pid from the supervisor's "agent started (pid N)" line.
DWORD agentPid(const std::string& out) {
  auto at = out.find("agent started (pid ");
  if (at == std::string::npos) return 0;
  return static_cast<DWORD>(std::stoul(out.substr(at + 19)));
}

// The version text of the build setting is both in the log line and in the
// file's version resource; the manifest travels inside the exe.
TEST(App, ExeCarriesVersionResourceAndManifest) {
  auto path = toWide(supervisorPath());
  ASSERT_TRUE(path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path->c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path->c_str(), 0, size, info.data()));
  wchar_t* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                             reinterpret_cast<void**>(&value), &len));
  EXPECT_EQ(fromWide(std::wstring_view(value, len ? len - 1 : 0)), TESSARY_VERSION_TEXT);

  HMODULE exe = LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  HRSRC res = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(res, nullptr);
  std::string manifest(static_cast<const char*>(LockResource(LoadResource(exe, res))), SizeofResource(exe, res));
  FreeLibrary(exe);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
}

TEST(App, OptionErrorExitsWithStatus2AndUsage) {
  TempDir d;
  Supervisor s(supervisorPath(), {"-bogus"}, d.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  EXPECT_EQ(s.waitExit(), 2);
  std::string out = s.out.text();
  EXPECT_EQ(out.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << out;
  EXPECT_NE(out.find("  -agent string\n    \tagent executable (default: tessary.exe next to this program)\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(d.folder() / "logs"));
}

TEST(App, NoOptionsRunsTessaryBesideTheProgramAndStopsOnClose) {
  TempDir prog, work;
  fs::copy_file(supervisorPath(), prog.folder() / "tessary-supervisor.exe");
  fs::copy_file(testagent::agentPath(), prog.folder() / "tessary.exe");
  std::string exe = (prog.folder() / "tessary-supervisor.exe").string();
  Supervisor s(exe, {"-console", "--", "--record", "rec.txt", "--spawn-child", "child.pid", "--stdout", "rea", "--stdout", "dy!", "--wait"},
               work.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.out.waitFor("ready!")) << s.out.text();

  // The agent runs from the program folder, with its arguments unchanged.
  auto rec = readRecord((prog.folder() / "rec.txt").string());
  std::string agent = (prog.folder() / "tessary.exe").string();
  EXPECT_EQ(rec.args, (std::vector<std::string>{agent, "--record", "rec.txt", "--spawn-child", "child.pid",
                                                 "--stdout", "rea", "--stdout", "dy!", "--wait"}));
  EXPECT_EQ(fs::path(rec.cwd), prog.folder());
  EXPECT_EQ(envCount(rec, "TESSARY_APP_TEST"), 1);
  EXPECT_EQ(envCount(rec, "TESSARY_PIPE"), 0);
  EXPECT_EQ(envCount(rec, "TESSARY_PIPE_TOKEN"), 0);
  DWORD child = readPid((prog.folder() / "child.pid").string());

  ASSERT_TRUE(s.requestClose()) << "no window to close";
  EXPECT_EQ(s.waitExit(), 0);
  EXPECT_TRUE(processEnds(child));

  std::string log = readDaily(prog.folder() / "logs", "supervisor");
  EXPECT_NE(log.find(std::string("supervisor ") + TESSARY_VERSION_TEXT + " started (pid " + std::to_string(s.pid()) + "), agent: " + agent), std::string::npos)
      << log;
  EXPECT_NE(log.find("agent started (pid "), std::string::npos);
  auto lastLine = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(lastLine.find(" supervisor stopped\n"), std::string::npos) << log;
  EXPECT_EQ(lastLine.size(), std::string("2025/03/07 14:05:09 supervisor stopped\n").size());
}

TEST(App, RelativeAgentStartsInSupervisorsFolder) {
  TempDir data, work;
  fs::create_directories(work.folder() / "sub");
  fs::copy_file(testagent::agentPath(), work.folder() / "sub" / "agent.exe");
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", "sub\\agent.exe", "--", "--record", "rec.txt",
                "--stdout", "rea", "--stdout", "dy!", "--wait", "--", "a b", "quo\"te", "back\\\\", ""},
               work.path());
  ASSERT_TRUE(s.out.waitFor("ready!")) << s.out.text();
  auto rec = readRecord((work.folder() / "rec.txt").string());
  EXPECT_EQ(fs::path(rec.cwd), work.folder());
  EXPECT_EQ(rec.args, (std::vector<std::string>{"sub\\agent.exe", "--record", "rec.txt", "--stdout", "rea",
                                                 "--stdout", "dy!", "--wait", "--", "a b", "quo\"te", "back\\\\", ""}));
  // Only the logs moved to the data folder.
  EXPECT_TRUE(fs::exists(data.folder() / "logs"));
  EXPECT_FALSE(fs::exists(work.folder() / "logs"));
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
}

TEST(App, AgentOutputIsInterleavedInItsLog) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--stdout", "one|",
                "--stderr", "two|", "--stdout", "three|", "--stderr", "four|", "--stdout", "do", "--stdout", "ne!", "--wait"},
               data.path());
  ASSERT_TRUE(s.out.waitFor("done!")) << s.out.text();
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
  EXPECT_EQ(readDaily(data.folder() / "logs", "agent-output"), "one|two|three|four|done!");
}

TEST(App, CrashedAgentIsRelaunchedAfterBackoff) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--exit", "0x80000000"},
               data.path());
  ASSERT_TRUE(s.out.waitFor("agent started (pid ", 2)) << s.out.text();
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_NE(log.find("agent exited with code 0x80000000 after "), std::string::npos) << log;
  EXPECT_NE(log.find("; restarting in 1s\n"), std::string::npos) << log;
}

// The helper the agent started keeps the output open after the agent exits
// with code 0: the supervisor waits 2 s for it, reports that, and ends the
// helper with the rest of the agent's tree.
TEST(App, HelperOfAnAgentThatExitedIsEnded) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--spawn-child",
                (data.folder() / "child.pid").string(), "--exit", "0"},
               data.path());
  ASSERT_TRUE(s.out.waitFor("agent ended (exec: WaitDelay expired before I/O complete) after ")) << s.out.text();
  EXPECT_TRUE(processEnds(readPid((data.folder() / "child.pid").string())));
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
}

TEST(App, SecondInstanceLogsOneLineAndExits0) {
  TempDir data;
  std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                "--stdout", "rea", "--stdout", "dy!", "--wait"};
  Supervisor first(supervisorPath(), args, data.path());
  ASSERT_TRUE(first.out.waitFor("ready!")) << first.out.text();

  Supervisor second(supervisorPath(), args, data.path());
  EXPECT_EQ(second.waitExit(), 0);
  EXPECT_NE(second.out.text().find("another supervisor is already running for this user; exiting\n"),
            std::string::npos)
      << second.out.text();
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_NE(log.find("another supervisor is already running for this user; exiting\n"), std::string::npos);
  EXPECT_EQ(readDaily(data.folder() / "logs", "agent-output"), "ready!");

  // The first one was not disturbed.
  ASSERT_TRUE(first.requestClose());
  EXPECT_EQ(first.waitExit(), 0);
}

TEST(App, KilledSupervisorTakesAgentTreeWithIt) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--spawn-child",
                (data.folder() / "child.pid").string(), "--stdout", "rea", "--stdout", "dy!", "--wait"},
               data.path());
  ASSERT_TRUE(s.out.waitFor("ready!")) << s.out.text();
  DWORD child = readPid((data.folder() / "child.pid").string());
  DWORD agent = agentPid(s.out.text());
  ASSERT_NE(agent, 0u);
  s.kill();
  EXPECT_TRUE(processEnds(agent));
  EXPECT_TRUE(processEnds(child));
}

}  // namespace
}  // namespace tessary
