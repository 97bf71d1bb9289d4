// The real tessary-supervisor.exe, run under Windows (Wine here) with the
// test agent as its agent: command line, folders, logs, single instance,
// stop requests and the process tree as a till would see them.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "agent/agent_files.h"
#include "agent/record.h"
#include "launched.h"
#include "app/stand_in.h"
#include "base/random.h"
#include "base/slot.h"
#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/command_line.h"
#include "platform/launcher_windows.h"
#include "tray/icon.h"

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
class Supervisor : public testagent::Launched {
 public:
  Supervisor(const std::string& exe, std::vector<std::string> args, const std::string& cwd,
             const std::vector<std::string>& env = {})
      : Launched(launchOf(exe, std::move(args), cwd, env)) {}

  // Waits for the process to end; its exit code, or -1 on time-out.
  std::int64_t waitExit() { return waitExitWithin(kBound); }
  std::int64_t waitExitWithin(Duration bound) { return exitWithin(bound).value_or(-1); }

  // What `taskkill /pid N` (without /f) does: WM_CLOSE to the process's
  // top-level windows. The program makes its windows after the agent's
  // launch has begun, so this first waits, bounded, until the window that
  // hears stop requests is there, as a person would wait for the program
  // to have started.
  bool requestClose() {
    if (!waitForWindow(L"TessarySupervisorStopWindow")) return false;
    for (const auto& [cls, h] : topLevelWindows()) PostMessageW(h, WM_CLOSE, 0, 0);
    return true;
  }

  // Waits, bounded, until the process has a top-level window of the class;
  // false when it ended or the bound passed first. Windows come and go
  // without an event another process can wait on, so this looks again
  // every 50 ms.
  bool waitForWindow(const std::wstring& cls) {
    auto deadline = Clock::now() + kBound;
    while (!topLevelWindows().contains(cls)) {
      if (Clock::now() >= deadline || hasEnded()) return false;
      exitWithin(50ms);
    }
    return true;
  }

  // The process's top-level windows by class.
  std::multimap<std::wstring, HWND> topLevelWindows() const {
    struct Find {
      DWORD pid;
      std::multimap<std::wstring, HWND> windows;
    } f{pid(), {}};
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          auto* f = reinterpret_cast<Find*>(lp);
          DWORD owner = 0;
          GetWindowThreadProcessId(h, &owner);
          wchar_t cls[256];
          int n = GetClassNameW(h, cls, 256);
          if (owner == f->pid) f->windows.emplace(std::wstring(cls, n > 0 ? n : 0), h);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&f));
    return f.windows;
  }

  // The window that hears stop requests, once it is there.
  HWND stopWindow() {
    if (!waitForWindow(L"TessarySupervisorStopWindow")) return nullptr;
    auto windows = topLevelWindows();
    auto it = windows.find(L"TessarySupervisorStopWindow");
    return it == windows.end() ? nullptr : it->second;
  }


 private:
  static platform::LaunchOptions launchOf(const std::string& exe, std::vector<std::string> args,
                                          const std::string& cwd, const std::vector<std::string>& env) {
    platform::LaunchOptions launch;
    launch.path = exe;
    launch.args = std::move(args);
    launch.dir = cwd;
    launch.env = environment();
    launch.env.push_back("TESSARY_APP_TEST=inherited");
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return launch;
  }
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
  // Long data folders: Wine has no 260-character limit to show it, so the
  // declaration itself is checked.
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                          "</longPathAware>"),
            std::string::npos)
      << manifest;
}

// The file icon is the tray's gray picture, made by the same drawing code.
TEST(App, ExeIconIsTheGrayTrayIcon) {
  auto path = toWide(supervisorPath());
  ASSERT_TRUE(path);
  HMODULE exe = LoadLibraryExW(path->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  platform::UniqueIcon icon(static_cast<HICON>(LoadImageW(exe, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0)));
  FreeLibrary(exe);
  ASSERT_NE(icon.get(), nullptr) << systemErrorText(GetLastError());
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon.get(), &info));
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = 32;
  bmi.bmiHeader.biHeight = -32;  // top row first
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint32_t> bgra(32 * 32);
  HDC dc = GetDC(nullptr);
  int rows = GetDIBits(dc, info.hbmColor, 0, 32, bgra.data(), &bmi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  ASSERT_EQ(rows, 32);
  tray::Canvas want = tray::drawIcon(tray::gray);
  for (int i = 0; i < 32 * 32; ++i) {
    std::uint32_t p = bgra[static_cast<std::size_t>(i)];
    tray::Color got{static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
                    static_cast<std::uint8_t>(p >> 24)};
    ASSERT_EQ(got, want[static_cast<std::size_t>(i)]) << "pixel (" << i % 32 << ", " << i / 32 << ")";
  }
}

// The exe ships without its symbol table; the symbols are in
// tessary-supervisor.debug beside it, which the exe names.
TEST(App, ExeIsStrippedAndLinksItsSymbols) {
  std::string image = readFile(supervisorPath());
  ASSERT_GT(image.size(), 0x40u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(image.at(at + static_cast<std::size_t>(i)));
    return v;
  };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(u32(at) & 0xFFFF); };
  std::size_t pe = u32(0x3C);
  ASSERT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
  std::size_t file = pe + 4;
  // No symbols; what remains of the table is the string table holding the
  // long section names.
  EXPECT_EQ(u32(file + 12), 0u) << "symbol count";
  std::size_t strings = u32(file + 8);
  std::size_t sections = file + 20 + u16(file + 16);
  std::string link;
  for (std::size_t i = 0; i < u16(file + 2); ++i) {
    std::size_t sec = sections + i * 40;
    std::string name = image.substr(sec, 8);
    name = name.substr(0, name.find('\0'));
    if (name.rfind("/", 0) == 0 && strings != 0) {
      std::size_t at = strings + std::stoul(name.substr(1));
      name = image.substr(at, image.find('\0', at) - at);
    }
    if (name == ".gnu_debuglink") {
      std::string data = image.substr(u32(sec + 20), u32(sec + 16));
      link = data.substr(0, data.find('\0'));
    }
  }
  EXPECT_EQ(link, "tessary-supervisor.debug");
  std::string debug = supervisorPath();
  debug = debug.substr(0, debug.rfind('\\') + 1) + "tessary-supervisor.debug";
  EXPECT_TRUE(testagent::fileExists(debug)) << debug;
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

// What the supervisor left on the screen of the terminal it was started
// from (terminal.exe), and in the pipe the terminal redirected its output
// to, if it did.
struct TerminalRun {
  std::int64_t status = -1;
  std::string screen, piped, terminalOutput;
};

// Starts the supervisor with `args` from a terminal of its own (see
// terminal.cpp): `redirect` is "none" or "pipe";
// `ctrlCWhen` a text on whose appearance on the screen the terminal
// presses Ctrl+C, or "-".
TerminalRun fromTerminal(const std::vector<std::string>& args, const std::string& redirect = "none",
                         const std::string& ctrlCWhen = "-") {
  TempDir files;
  TerminalRun run;
  auto line = platform::buildCommandLine(supervisorPath(), args);
  if (!line) return run;
  Supervisor terminal(testagent::windowsPath(TESSARY_TERMINAL_EXE),
                      {files.file("screen.txt"), files.file("piped.txt"), redirect, ctrlCWhen, *line}, files.path());
  if (terminal.startError) return run;
  run.status = terminal.waitExit();
  run.terminalOutput = terminal.out.text();
  run.screen = readFile(files.file("screen.txt"));
  run.piped = readFile(files.file("piped.txt"));
  return run;
}

// A windowed program has no console: the usage and option errors reach
// the terminal it was started from only because it joins that terminal's
// console.
TEST(App, UsageAndOptionErrorsReachTheTerminal) {
  struct Case {
    std::string arg;
    std::int64_t status;
    std::string shown;
  };
  const Case cases[] = {
      {"-h", 0, "Usage of "},
      {"-help", 0, "  -data-dir string\n"},
      {"-bogus", 2, "flag provided but not defined: -bogus\nUsage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    TerminalRun run = fromTerminal({c.arg});
    EXPECT_EQ(run.status, c.status) << run.terminalOutput;
    EXPECT_NE(run.screen.find(c.shown), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("  -agent string\n"), std::string::npos) << run.screen;
  }
}

// "tessary-supervisor.exe -bogus 2> err.txt": what the terminal
// redirected stays redirected.
TEST(App, RedirectedOutputStaysRedirected) {
  TerminalRun run = fromTerminal({"-bogus"}, "pipe");
  EXPECT_EQ(run.status, 2) << run.terminalOutput;
  EXPECT_EQ(run.piped.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << run.piped;
  EXPECT_EQ(run.screen.find("Usage of"), std::string::npos) << run.screen;
}

// With -console, the log's copy and the agent's output show in the
// terminal, as text whatever the console's code page, and its Ctrl+C
// stops the program in order.
TEST(App, ConsoleCopyAndCtrlCInTheTerminal) {
  TempDir data;
  TerminalRun run = fromTerminal({"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                  "--stdout", "caf\xC3\xA9 \xE2\x80\xA6 ", "--stdout", "rea", "--stdout", "dy!", "--wait"},
                                 "none", "ready!");
  EXPECT_EQ(run.status, 0) << run.terminalOutput;
  EXPECT_NE(run.screen.find(" agent started (pid "), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("caf\xC3\xA9 \xE2\x80\xA6 ready!"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find(" supervisor stopped\n"), std::string::npos) << run.screen;
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_TRUE(log.ends_with(" supervisor stopped\n")) << log;
  EXPECT_NE(log.find(" stopping: Ctrl+C\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("killing"), std::string::npos) << log;
}

// A data folder longer than the old 260-character limit: the program's own
// file handling has no such limit (the manifest lifts the system's, which
// Wine does not have). The test reads the logs through "\\?\" names, as
// the C runtime's directory listing stops at 260 characters.
TEST(App, LongDataFolderHoldsTheLogs) {
  TempDir d;
  std::wstring data = d.folder().wstring();
  while (data.size() <= 300) data += L"\\" + std::wstring(60, L'd');
  Supervisor s(supervisorPath(), {"-console", "-data-dir", fromWide(data), "-agent", testagent::agentPath(), "--",
                                  "--stdout", "rea", "--stdout", "dy!", "--wait"},
               d.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.out.waitFor("ready!")) << s.out.text();
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
  auto readLong = [&](const std::wstring& prefix) {
    std::wstring logs = L"\\\\?\\" + data + L"\\logs\\";
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW((logs + prefix + L"-*.log").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return std::string("<no ") + fromWide(prefix) + " log>";
    FindClose(h);
    return readFile(fromWide(logs + found.cFileName));
  };
  EXPECT_TRUE(readLong(L"supervisor").ends_with(" supervisor stopped\n")) << readLong(L"supervisor");
  EXPECT_EQ(readLong(L"agent-output"), "ready!");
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
  EXPECT_EQ(envCount(rec, "TESSARY_PIPE"), 1);
  EXPECT_EQ(envCount(rec, "TESSARY_PIPE_TOKEN"), 1);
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

// A stop request that comes as soon as the program can hear one, while it
// is still starting, is not lost: the program stops in order.
TEST(App, CloseDuringStartUpStopsInOrder) {
  TempDir data;
  Supervisor s(supervisorPath(), {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--wait"},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.requestClose()) << s.out.text();
  EXPECT_EQ(s.waitExit(), 0);
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_TRUE(log.ends_with(" supervisor stopped\n")) << log;
}

// With the tray, its window is one of the program's; without it there is
// only the window that hears stop requests.
TEST(App, TrayWindowOnlyWithoutNoTray) {
  for (bool noTray : {false, true}) {
    TempDir data;
    std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath()};
    if (noTray) args.push_back("-no-tray");
    for (const char* a : {"--", "--stdout", "rea", "--stdout", "dy!", "--wait"}) args.push_back(a);
    Supervisor s(supervisorPath(), args, data.path());
    ASSERT_TRUE(s.out.waitFor("ready!")) << s.out.text();
    // The tray's window comes after the stop window, when it comes.
    if (!noTray) {
      EXPECT_TRUE(s.waitForWindow(L"TessaryTrayWindow"));
    }
    auto windows = s.topLevelWindows();
    EXPECT_EQ(windows.contains(L"TessaryTrayWindow"), !noTray) << "no-tray " << noTray;
    ASSERT_TRUE(s.requestClose()) << s.out.text();
    EXPECT_EQ(s.waitExit(), 0);
    EXPECT_EQ(s.out.text().find("warning"), std::string::npos) << s.out.text();
  }
}

// The agent connects over the private pipe, is admitted, and asks to stop
// the service: the program stops it and ends with status 0. The token it
// was given appears in no log.
TEST(App, AgentConnectsAndStopsTheService) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--record",
                (data.folder() / "rec.txt").string(), "--connect", "--hello", "--call", "service.stop", "-", "--wait"},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  EXPECT_EQ(s.waitExit(), 0) << s.out.text();
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  std::string out = readDaily(data.folder() / "logs", "agent-output");
  EXPECT_NE(log.find("agent connected: version test-agent, pid "), std::string::npos) << log;
  EXPECT_NE(log.find("the agent asked to stop the service\n"), std::string::npos) << log;
  EXPECT_NE(out.find("answer service.stop: {}"), std::string::npos) << out;
  EXPECT_NE(out.find("agent: shutdown asked"), std::string::npos) << out;
  EXPECT_EQ(log.find("killing"), std::string::npos) << log;
  auto rec = readRecord((data.folder() / "rec.txt").string());
  std::string token;
  for (const auto& e : rec.env) {
    if (e.rfind("TESSARY_PIPE_TOKEN=", 0) == 0) token = e.substr(19);
  }
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(s.out.text().find(token), std::string::npos);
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
  ASSERT_TRUE(s.out.waitFor("agent ended (output still held open after the exit) after ")) << s.out.text();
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

// A start made while the session's supervisor is still stopping (its agent
// takes 3 s over its shutdown) waits for it, then runs: the till is never
// left without one.
TEST(App, StartDuringASlowStopRunsOnceTheOldOneHasGone) {
  TempDir data;
  Supervisor first(supervisorPath(),
                   {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect",
                    "--hello", "--on-shutdown", "late:3000", "--stdout", "link", "--stdout", "-up!", "--wait"},
                   data.path());
  ASSERT_TRUE(first.out.waitFor("link-up!")) << first.out.text();
  ASSERT_TRUE(first.requestClose());
  ASSERT_TRUE(first.out.waitFor("agent: shutdown asked")) << first.out.text();

  Supervisor second(supervisorPath(),
                    {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--stdout",
                     "second", "--stdout", "-up!", "--wait"},
                    data.path());
  ASSERT_TRUE(second.out.waitFor("second-up!")) << second.out.text();
  EXPECT_EQ(first.waitExit(), 0);
  const std::string said = second.out.text();
  EXPECT_NE(said.find("another supervisor is stopping; waiting for it to end\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("already running"), std::string::npos) << said;
  // It took the guard after the first had logged its stop.
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  auto stopped = log.find("supervisor stopped\n");
  auto started = log.rfind(" started (pid " + std::to_string(second.pid()) + ")");
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(stopped, started) << log;
  // One supervisor runs: a third start is the usual "already running".
  Supervisor third(supervisorPath(), {"-console", "-data-dir", data.path(), "--", "--wait"}, data.path());
  EXPECT_EQ(third.waitExit(), 0);
  EXPECT_NE(third.out.text().find("another supervisor is already running for this user; exiting\n"),
            std::string::npos)
      << third.out.text();
  ASSERT_TRUE(second.requestClose());
  EXPECT_EQ(second.waitExit(), 0);
}

// The pid in the watchdog's "… (pid N)".
DWORD startedPid(const std::string& said) {
  auto at = said.rfind("(pid ");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(said.substr(at + 5)));
}

// The watchdog task's run: a supervisor after an end without a stop, none
// after an orderly stop (unless -keep-running), never a second one, and
// none while an installation runs.
TEST(App, WatchdogStartsASupervisorOnlyWhenTheRulesSaySo) {
  TempDir data;
  const std::string rec = (data.folder() / "agent.rec").string();
  const std::string marker = (data.folder() / "supervisor.running").string();
  auto watchdog = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-watchdog"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--record", rec,
                             "--wait"});
    auto w = std::make_unique<Supervisor>(supervisorPath(), args, data.path());
    EXPECT_EQ(w->waitExit(), 0) << w->out.text();
    return w;
  };
  auto stopRunning = [&] {
    Supervisor stopper(supervisorPath(), {"-stop-running"}, data.path());
    EXPECT_EQ(stopper.waitExit(), 0) << stopper.out.text();
  };

  // The last supervisor stopped in order: nothing is started.
  auto w = watchdog();
  EXPECT_EQ(w->out.text(), "watchdog: the last supervisor was stopped in order; none is started until the next log-on\n");
  EXPECT_FALSE(testagent::fileExists(rec));

  // A supervisor ended by force leaves its marker.
  {
    Supervisor forced(supervisorPath(), {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                         "--stdout", "up!", "--wait"},
                      data.path());
    ASSERT_TRUE(forced.out.waitFor("up!")) << forced.out.text();
    forced.kill();
    EXPECT_NE(forced.waitExit(), -1);
  }
  ASSERT_TRUE(testagent::fileExists(marker));
  w = watchdog();
  EXPECT_EQ(w->out.text().rfind("watchdog: the last supervisor ended without stopping; starting one (pid ", 0), 0u)
      << w->out.text();
  const DWORD first = startedPid(w->out.text());
  ASSERT_NE(first, 0u);
  // It runs with the options and the agent's arguments it was given.
  testagent::Record r = readRecord(rec);
  EXPECT_NE(std::find(r.args.begin(), r.args.end(), "--wait"), r.args.end());
  EXPECT_TRUE(testagent::processRunning(first));

  // One runs: never a second one, even with -keep-running.
  w = watchdog({"-keep-running"});
  EXPECT_EQ(w->out.text(), "watchdog: a supervisor is running in this session\n");
  EXPECT_TRUE(testagent::processRunning(first));
  // Its orderly stop takes the marker away: nothing is started after it.
  stopRunning();
  EXPECT_TRUE(processEnds(first));
  EXPECT_FALSE(testagent::fileExists(marker));
  w = watchdog();
  EXPECT_EQ(w->out.text(), "watchdog: the last supervisor was stopped in order; none is started until the next log-on\n");

  // While an installation runs, the installer starts the supervisor.
  {
    platform::UniqueHandle installing(CreateMutexW(nullptr, TRUE, L"Global\\_MSIExecute"));
    ASSERT_TRUE(installing);
    w = watchdog({"-keep-running"});
    EXPECT_EQ(w->out.text(), "watchdog: an installation is running; the installer starts the supervisor\n");
    ReleaseMutex(installing.get());
  }
  fs::remove(rec);

  // Asked to keep it running: started after an orderly stop too.
  w = watchdog({"-keep-running"});
  EXPECT_EQ(w->out.text().rfind("watchdog: no supervisor is running and it is to run always; starting one (pid ", 0),
            0u)
      << w->out.text();
  const DWORD second = startedPid(w->out.text());
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(testagent::waitForFile(rec));
  stopRunning();
  EXPECT_TRUE(processEnds(second));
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

// A Windows path inside a JSON string.
std::string jsonPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The last line of a log, without its time stamp.
std::string lastEntry(const std::string& log) {
  if (log.size() < 2) return {};
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  return last.size() > 20 ? last.substr(20) : last;
}

// A program without a visible window has about 5 s at the end of the
// session before the system ends it. An agent that takes 10 s to stop is
// given what fits and then killed, and the program has logged its stop and
// given up its guard before WM_ENDSESSION returns.
TEST(App, SessionEndStopsEverythingWithinFourSeconds) {
  // Headless, the window's messages are served by the run loop's own wait,
  // from which the stop is carried on.
  for (bool noTray : {false, true}) {
    SCOPED_TRACE(noTray ? "-no-tray" : "with the tray");
    TempDir data;
    std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                  "--spawn-child", (data.folder() / "child.pid").string(), "--connect", "--hello",
                                  "--on-shutdown", "late:10000", "--stdout", "link", "--stdout", "-up!", "--wait"};
    if (noTray) args.insert(args.begin(), "-no-tray");
    Supervisor s(supervisorPath(), args, data.path());
    ASSERT_FALSE(s.startError) << s.startError.text();
    ASSERT_TRUE(s.out.waitFor("link-up!")) << s.out.text();
    HWND w = s.stopWindow();
    ASSERT_NE(w, nullptr);
    DWORD agent = agentPid(s.out.text());
    DWORD child = readPid((data.folder() / "child.pid").string());
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer));
    EXPECT_EQ(answer, TRUE);
    auto t0 = Clock::now();
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer));
    auto took = Clock::now() - t0;
    EXPECT_LT(took, 4500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // By then: the agent and its child are gone, the stop is logged and the
    // guard is free for the next log-on.
    EXPECT_TRUE(processEnds(agent, 0));
    EXPECT_TRUE(processEnds(child, 0));
    std::string log = readDaily(data.folder() / "logs", "supervisor");
    EXPECT_EQ(lastEntry(log), "supervisor stopped\n") << log;
    EXPECT_NE(log.find("agent didn't exit after shutdown; killing it\n"), std::string::npos)
        << log;
    EXPECT_NE(readDaily(data.folder() / "logs", "agent-output").find("agent: shutdown asked"), std::string::npos);
    Supervisor next(supervisorPath(), {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--wait"},
                    data.path());
    ASSERT_TRUE(next.out.waitFor(" started (pid ")) << next.out.text();
    EXPECT_EQ(next.out.text().find("already running"), std::string::npos) << next.out.text();
    ASSERT_TRUE(next.requestClose());
    EXPECT_EQ(next.waitExit(), 0);
    EXPECT_EQ(s.waitExit(), 0);
  }
}

// An installer's Restart Manager closing the program to replace its files
// is no end of the session: the agent gets its ordinary shutdown request
// and grace (here it takes 6 s, more than a log-off's 4 s allow), and is
// not killed.
TEST(App, InstallersCloseGivesTheAgentItsOrdinaryStop) {
  for (bool noTray : {false, true}) {
    SCOPED_TRACE(noTray ? "-no-tray" : "with the tray");
    TempDir data;
    std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                  "--connect", "--hello", "--on-shutdown", "late:6000", "--stdout", "link",
                                  "--stdout", "-up!", "--wait"};
    if (noTray) args.insert(args.begin(), "-no-tray");
    Supervisor s(supervisorPath(), args, data.path());
    ASSERT_TRUE(s.out.waitFor("link-up!")) << s.out.text();
    HWND w = s.stopWindow();
    ASSERT_NE(w, nullptr);
    DWORD agent = agentPid(s.out.text());
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 40000, &answer));
    EXPECT_EQ(answer, TRUE);
    auto t0 = Clock::now();
    ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 40000, &answer));
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_LT(took, 28s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(processEnds(agent, 0));
    std::string log = readDaily(data.folder() / "logs", "supervisor");
    EXPECT_EQ(lastEntry(log), "supervisor stopped\n") << log;
    EXPECT_EQ(log.find("killing"), std::string::npos) << log;
    EXPECT_NE(readDaily(data.folder() / "logs", "agent-output").find("agent: shutdown asked"), std::string::npos);
    EXPECT_EQ(s.waitExit(), 0);
  }
}

// The same through Wine's own end of the session (wineboot --end-session),
// which asks every program's windows in turn.
TEST(App, WinesEndOfSessionStopsTheProgramInTime) {
  for (bool noTray : {false, true}) {
    SCOPED_TRACE(noTray ? "-no-tray" : "with the tray");
    TempDir data;
    std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                  "--connect", "--hello", "--on-shutdown", "late:10000", "--stdout", "link",
                                  "--stdout", "-up!", "--wait"};
    if (noTray) args.insert(args.begin(), "-no-tray");
    Supervisor s(supervisorPath(), args, data.path());
    ASSERT_TRUE(s.out.waitFor("link-up!")) << s.out.text();
    ASSERT_NE(s.stopWindow(), nullptr);
    DWORD agent = agentPid(s.out.text());
    auto launcher = platform::makeWindowsLauncher();
    CaptureWriter bootOut;
    platform::LaunchOptions launch;
    launch.path = "wineboot.exe";
    launch.args = {"--end-session"};
    launch.env = launcher->environment();
    launch.output = &bootOut;
    auto t0 = Clock::now();
    auto boot = launcher->start(launch);
    ASSERT_TRUE(boot) << boot.error().text();
    (*boot)->resume();
    EXPECT_EQ(s.waitExit(), 0);
    auto took = Clock::now() - t0;
    (*boot)->ended().take();
    EXPECT_LT(took, 4500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(processEnds(agent, 0));
    std::string log = readDaily(data.folder() / "logs", "supervisor");
    EXPECT_EQ(lastEntry(log), "supervisor stopped\n") << log;
    EXPECT_NE(log.find("agent didn't exit after shutdown; killing it\n"), std::string::npos) << log;
  }
}

// Another program may refuse the end of the session; a session end that is
// called off (WM_ENDSESSION with FALSE) changes nothing.
TEST(App, CancelledSessionEndChangesNothing) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect", "--hello",
                "--stdout", "link", "--stdout", "-up!", "--wait"},
               data.path());
  ASSERT_TRUE(s.out.waitFor("link-up!")) << s.out.text();
  HWND w = s.stopWindow();
  ASSERT_NE(w, nullptr);
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 20000, &answer));
  ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, FALSE, 0, SMTO_NORMAL, 20000, &answer));
  // Nothing to wait for that would show it: a short look, which can only
  // miss a fault, never invent one.
  EXPECT_EQ(s.waitExitWithin(500ms), -1);
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_EQ(log.find("shutdown"), std::string::npos) << log;
  EXPECT_EQ(log.find("stopped"), std::string::npos) << log;
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
}

// A document print whose viewer never returns holds neither the stop nor
// the single-instance guard: taskkill ends the program in order, the viewer
// with it, and a supervisor started again runs.
TEST(App, AViewerThatNeverReturnsDoesNotHoldTheStop) {
  TempDir prog, data;
  fs::copy_file(supervisorPath(), prog.folder() / "tessary-supervisor.exe");
  fs::create_directories(prog.folder() / "bin");
  fs::copy_file(testagent::windowsPath(TESSARY_TEST_VIEWER), prog.folder() / "bin" / "SumatraPDF.exe");
  std::string exe = (prog.folder() / "tessary-supervisor.exe").string();
  std::string doc = (data.folder() / "receipt.pdf").string();
  std::ofstream(doc) << "%PDF-1.4\n";
  std::string hang = (data.folder() / "viewer.pid").string();
  std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                "--connect", "--hello", "--send", "printer.system_print",
                                R"({"printer":"Office","file":")" + jsonPath(doc) + R"("})", "--wait"};
  Supervisor s(exe, args, data.path(), {"TESSARY_VIEWER_HANG=" + hang});
  ASSERT_FALSE(s.startError) << s.startError.text();
  DWORD viewerChild = readPid(hang);
  DWORD viewer = readPid(hang + ".viewer");
  ASSERT_NE(viewer, 0u) << s.out.text();
  auto t0 = Clock::now();
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0) << s.out.text();
  EXPECT_LT(Clock::now() - t0, 10s) << "the stop waited for the viewer";
  EXPECT_TRUE(processEnds(viewer));
  EXPECT_TRUE(processEnds(viewerChild));
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_EQ(lastEntry(log), "supervisor stopped\n") << log;
  Supervisor next(exe, {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--wait"},
                  data.path());
  ASSERT_TRUE(next.out.waitFor(" started (pid ")) << next.out.text();
  EXPECT_EQ(next.out.text().find("already running"), std::string::npos) << next.out.text();
  ASSERT_TRUE(next.requestClose());
  EXPECT_EQ(next.waitExit(), 0);
}

// What an installer runs before it replaces or removes the program's files:
// a second process of the program finds the running supervisor of the
// session, asks it to stop as taskkill does, and ends once it has stopped
// in order (its agent asked to shut down, "supervisor stopped" logged).
TEST(App, StopRunningStopsTheSessionsSupervisorInOrder) {
  TempDir data, prog;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect", "--hello",
                "--wait"},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.out.waitFor("agent connected: ")) << s.out.text();
  platform::UniqueHandle running(OpenProcess(SYNCHRONIZE, FALSE, s.pid()));
  ASSERT_TRUE(running);

  // From a copy elsewhere, as an installer runs its own copy.
  fs::copy_file(supervisorPath(), prog.folder() / "tessary-supervisor.exe");
  Supervisor stopper((prog.folder() / "tessary-supervisor.exe").string(), {"-stop-running"}, prog.path());
  ASSERT_FALSE(stopper.startError) << stopper.startError.text();
  EXPECT_EQ(stopper.waitExitWithin(40s), 0) << stopper.out.text();
  EXPECT_EQ(stopper.out.text(), "the supervisor (pid " + std::to_string(s.pid()) + ") has stopped\n");
  // It had ended when the stopper said so. (The harness's own report of
  // the end also waits for the program's output to close, which under Wine
  // can take its whole 2 s WaitDelay longer.)
  EXPECT_EQ(WaitForSingleObject(running.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(s.waitExit(), 0) << s.out.text();
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  // The stopper's verdict follows the stop, in the stopped one's log.
  const std::string verdict = "-stop-running: the supervisor (pid " + std::to_string(s.pid()) + ") has stopped\n";
  EXPECT_EQ(lastEntry(log), verdict) << log;
  EXPECT_TRUE(log.ends_with(" supervisor stopped\n" + log.substr(log.size() - verdict.size() - 20))) << log;
  EXPECT_EQ(log.find("killing"), std::string::npos) << log;
  EXPECT_NE(readDaily(data.folder() / "logs", "agent-output").find("agent: shutdown asked"), std::string::npos);
  // The stopper itself keeps no log of its own and takes no guard.
  EXPECT_FALSE(fs::exists(prog.folder() / "logs"));

  // With nothing left to stop, it says so and succeeds.
  Supervisor again((prog.folder() / "tessary-supervisor.exe").string(), {"-stop-running"}, prog.path());
  EXPECT_EQ(again.waitExit(), 0) << again.out.text();
  EXPECT_EQ(again.out.text(), "no supervisor is running in this session\n");
  EXPECT_FALSE(fs::exists(prog.folder() / "logs"));
}

// What support and fleet tools run: the version, and the state of the
// session's supervisor as one line of JSON with an exit status to act on.
TEST(App, VersionPrintsTheBuildsVersionText) {
  TempDir prog;
  Supervisor v(supervisorPath(), {"-version"}, prog.path());
  ASSERT_FALSE(v.startError) << v.startError.text();
  EXPECT_EQ(v.waitExit(), 0);
  EXPECT_EQ(v.out.text(), std::string(TESSARY_VERSION_TEXT) + "\n");
  EXPECT_FALSE(fs::exists(prog.folder() / "logs"));
}

// The line -status prints, and its exit status, once the program has run.
struct StatusRun {
  std::int64_t status = -1;
  std::string line;
};
// Asked by the program's file given (the one the supervisor runs, as a
// till's -status is: a window of any other program is not believed).
StatusRun askStatus(const std::string& exe = supervisorPath()) {
  TempDir prog;
  Supervisor q(exe, {"-status"}, prog.path());
  StatusRun run;
  if (q.startError) return run;
  run.status = q.waitExit();
  run.line = q.out.text();
  return run;
}

// -status's line for a running supervisor of this build.
std::string statusLine(DWORD supervisor, const std::string& state, DWORD agent, bool connected,
                       const std::string& agentVersion, const fs::path& logs) {
  return std::string(R"({"version":")") + TESSARY_VERSION_TEXT + R"(","supervisor_pid":)" +
         std::to_string(supervisor) + R"(,"state":")" + state + R"(","agent_pid":)" + std::to_string(agent) +
         R"(,"connected":)" + (connected ? "true" : "false") + R"(,"agent_version":)" +
         (agentVersion.empty() ? "null" : "\"" + agentVersion + "\"") +
         R"(,"last_exit":null,"restart_at":null,"logs":")" + jsonPath(logs.string()) + "\",";
}

// A -status line as statusLine() begins it, then the counts of a
// supervisor that has launched one agent and seen nothing else yet.
void expectStatusLine(const std::string& line, const std::string& begins) {
  EXPECT_EQ(line.substr(0, begins.size()), begins) << line;
  for (const char* count : {R"("launches":1,"crashes":0,"hangs":0,"restarts":0,"prints":0,"print_failures":0,)",
                            R"("last_print_error":null,)", R"("missed_pings":0})"}) {
    EXPECT_NE(line.find(count), std::string::npos) << count << " in " << line;
  }
}

TEST(App, StatusSaysWhetherTheAgentIsConnected) {
  const std::string none =
      R"({"version":null,"supervisor_pid":null,"state":"not running","agent_pid":null,"connected":false,)"
      R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":null,)"
      R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
      R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})"
      "\n";
  StatusRun before = askStatus();
  EXPECT_EQ(before.status, 3);
  EXPECT_EQ(before.line, none);

  // Headless, the run loop's own wait serves the window that answers.
  for (bool noTray : {false, true}) {
    for (bool connects : {false, true}) {
      SCOPED_TRACE(std::string(connects ? "connected" : "not connected") + (noTray ? ", -no-tray" : ""));
      TempDir data;
      std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--"};
      if (noTray) args.insert(args.begin(), "-no-tray");
      if (connects) args.insert(args.end(), {"--connect", "--hello"});
      args.push_back("--wait");
      Supervisor s(supervisorPath(), args, data.path());
      ASSERT_FALSE(s.startError) << s.startError.text();
      ASSERT_TRUE(s.out.waitFor(connects ? "agent connected: " : "agent started (pid ")) << s.out.text();
      // Asked at once: the answer may come before the window has been made,
      // which -status waits for within its budget.
      StatusRun run = askStatus();
      EXPECT_EQ(run.status, connects ? 0 : 1);
      expectStatusLine(run.line, statusLine(s.pid(), "running", agentPid(s.out.text()), connects,
                                     connects ? "test-agent" : "", data.folder() / "logs"));
      ASSERT_TRUE(s.requestClose());
      EXPECT_EQ(s.waitExit(), 0);
    }
  }

  StatusRun after = askStatus();
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.line, none);
}

// A print that never returns (the viewer hangs) runs on a task of its own;
// the stop window, and so -status, stays free to answer within its budget.
TEST(App, StatusAnswersWhileAPrintIsStuck) {
  TempDir prog, data;
  fs::copy_file(supervisorPath(), prog.folder() / "tessary-supervisor.exe");
  fs::create_directories(prog.folder() / "bin");
  fs::copy_file(testagent::windowsPath(TESSARY_TEST_VIEWER), prog.folder() / "bin" / "SumatraPDF.exe");
  std::string doc = (data.folder() / "receipt.pdf").string();
  std::ofstream(doc) << "%PDF-1.4\n";
  std::string hang = (data.folder() / "viewer.pid").string();
  Supervisor s((prog.folder() / "tessary-supervisor.exe").string(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect", "--hello",
                "--send", "printer.system_print", R"({"printer":"Office","file":")" + jsonPath(doc) + R"("})",
                "--wait"},
               data.path(), {"TESSARY_VIEWER_HANG=" + hang});
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_NE(readPid(hang + ".viewer"), 0u) << s.out.text();
  StatusRun run = askStatus((prog.folder() / "tessary-supervisor.exe").string());
  EXPECT_EQ(run.status, 0) << run.line;
  expectStatusLine(run.line, statusLine(s.pid(), "running", agentPid(s.out.text()), true, "test-agent",
                                 data.folder() / "logs"));
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
}

// An asker whose window never takes a message: its thread makes the window
// and then only sends requests, each naming that window (as the first
// -status's request did, whose answer was sent back to it) and a section
// that does not exist, a few each 10 ms.
class StuckAsker {
 public:
  explicit StuckAsker(HWND target) {
    thread_ = std::jthread([this, target] {
      HWND mine = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      std::array<std::uint8_t, 32> request{};
      randomBytes(request);
      do {
        for (ULONG_PTR kind : {ULONG_PTR{0x54535131}, ULONG_PTR{0x54535132}}) {
          COPYDATASTRUCT cds{kind, kind == 0x54535131 ? 16u : 32u, request.data()};
          DWORD_PTR r = 0;
          SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(mine), reinterpret_cast<LPARAM>(&cds),
                              SMTO_BLOCK, 5000, &r);
        }
        sent_.fire();
      } while (!stop_.waitUntil(Clock::now() + 10ms));
      if (mine) DestroyWindow(mine);
    });
  }
  ~StuckAsker() { stop_.fire(); }
  bool waitSent() const { return sent_.waitUntil(Clock::now() + kBound); }

 private:
  Event sent_, stop_;
  std::jthread thread_;
};

// Eight askers that never take a message: the stop window answers -status
// within its 2 s, -stop-running stops the program in order, and the end of
// the session is handled within its budget. The times are printed for the
// record; the bounds are the program's own (-status says "not answering"
// after 2 s, the session's stop is cut at 4 s).
TEST(App, AFloodOfAskersThatNeverTakeMessagesHoldsNothing) {
  auto ms = [](Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const char* end : {"-stop-running", "the end of the session"}) {
    SCOPED_TRACE(end);
    TempDir data, prog;
    Supervisor s(supervisorPath(),
                 {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect",
                  "--hello", "--wait"},
                 data.path());
    ASSERT_FALSE(s.startError) << s.startError.text();
    ASSERT_TRUE(s.out.waitFor("agent connected: ")) << s.out.text();
    HWND w = s.stopWindow();
    ASSERT_NE(w, nullptr);
    std::vector<std::unique_ptr<StuckAsker>> flood;
    for (int i = 0; i < 8; ++i) flood.push_back(std::make_unique<StuckAsker>(w));
    for (const auto& a : flood) ASSERT_TRUE(a->waitSent());

    auto t0 = Clock::now();
    StatusRun run = askStatus();
    auto took = Clock::now() - t0;
    EXPECT_EQ(run.status, 0) << run.line;
    expectStatusLine(run.line, statusLine(s.pid(), "running", agentPid(s.out.text()), true, "test-agent",
                                   data.folder() / "logs"));
    std::printf("-status under a flood of 8 askers: answered in %lld ms, the -status process's start included\n",
                static_cast<long long>(ms(took)));

    if (std::string(end) == "-stop-running") {
      Supervisor stopper(supervisorPath(), {"-stop-running"}, prog.path());
      EXPECT_EQ(stopper.waitExitWithin(40s), 0) << stopper.out.text();
      EXPECT_EQ(stopper.out.text(), "the supervisor (pid " + std::to_string(s.pid()) + ") has stopped\n");
    } else {
      DWORD_PTR answer = 0;
      ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer));
      t0 = Clock::now();
      ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer));
      took = Clock::now() - t0;
      std::printf("WM_ENDSESSION under a flood of 8 askers: handled in %lld ms\n", static_cast<long long>(ms(took)));
    }
    EXPECT_EQ(s.waitExit(), 0) << s.out.text();
    flood.clear();
    std::string log = readDaily(data.folder() / "logs", "supervisor");
    // -stop-running writes its verdict after the supervisor's last line.
    EXPECT_EQ(lastEntry(log), std::string(end) == "-stop-running"
                                  ? "-stop-running: the supervisor (pid " + std::to_string(s.pid()) + ") has stopped\n"
                                  : std::string("supervisor stopped\n"))
        << log;
    EXPECT_NE(log.find(" supervisor stopped\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("killing"), std::string::npos) << log;
    EXPECT_NE(readDaily(data.folder() / "logs", "agent-output").find("agent: shutdown asked"), std::string::npos);
  }
}

// Any program of the user can make a window of the stop window's class.
// One that is not this program is passed over: -status answers with the
// supervisor's line, -stop-running stops the supervisor and leaves the
// other program alone, and with the supervisor gone -status says none
// runs.
TEST(App, AStopWindowInAnotherProgramIsNotBelieved) {
  TempDir data, prog;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect", "--hello",
                "--wait"},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.out.waitFor("agent connected: ")) << s.out.text();
  ASSERT_NE(s.stopWindow(), nullptr);
  // Made after the supervisor's, so it comes first in the system's order.
  testagent::StandIn other({"--window", "TessarySupervisorStopWindow", "--on-close", "ignore"});
  ASSERT_TRUE(other.out.waitFor("window")) << other.out.text();

  StatusRun run = askStatus();
  EXPECT_EQ(run.status, 0) << run.line;
  expectStatusLine(run.line, statusLine(s.pid(), "running", agentPid(s.out.text()), true, "test-agent",
                                 data.folder() / "logs"));
  Supervisor stopper(supervisorPath(), {"-stop-running"}, prog.path());
  EXPECT_EQ(stopper.waitExitWithin(40s), 0) << stopper.out.text();
  EXPECT_EQ(stopper.out.text(), "the supervisor (pid " + std::to_string(s.pid()) + ") has stopped\n");
  EXPECT_EQ(s.waitExit(), 0);
  EXPECT_EQ(other.exitWithin(0ms), std::nullopt);
  StatusRun after = askStatus();
  EXPECT_EQ(after.status, 3) << after.line;
}

// The single-instance name taken first by another user's process (Wine
// runs one user, but lets a process name another owner: the stand-in's
// mutex is the system account's, and closed to this user): the
// supervisor cannot hold the guard and says why in words, and -status
// says that none of ours runs, and why.
TEST(App, AGuardTakenByAnotherUsersProcessIsSaidInWords) {
  testagent::StandIn squatter({"--foreign-guard", "Local\\TessarySupervisor"});
  ASSERT_TRUE(squatter.out.waitFor("ready")) << squatter.out.text();
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--wait"}, data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  EXPECT_EQ(s.waitExit(), 1) << s.out.text();
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_EQ(lastEntry(log),
            "single instance: single-instance mutex: the single-instance guard is held by another user's process\n")
      << log;
  EXPECT_EQ(log.find(" started (pid "), std::string::npos) << log;
  StatusRun run = askStatus();
  EXPECT_EQ(run.status, 3) << run.line;
  EXPECT_NE(run.line.find(R"("state":"not running")"), std::string::npos) << run.line;
  EXPECT_NE(run.line.find(R"("error":"the single-instance guard is held by another user's process")"),
            std::string::npos)
      << run.line;
}

// Windows restarts the program with its arguments after an installer's
// Restart Manager has closed it, up to RESTART_MAX_CMD_LINE characters of
// them; with more, the program says so and runs as usual.
TEST(App, TooLongACommandLineForARestartIsLoggedAndTheProgramRuns) {
  TempDir data;
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--stdout", "rea",
                "--stdout", "dy!", "--wait", "--", std::string(1100, 'x')},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.out.waitFor("ready!")) << s.out.text();
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_NE(log.find("warning: no restart after an update: the command line is longer than 1023 characters\n"),
            std::string::npos)
      << log;
}


// Today's date as the daily logs name it ("2025-03-07").
std::string today() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
  return buf;
}

// The entry that follows `line`'s entry, without its stamp; empty when
// none does.
std::string entryAfter(const std::string& log, const std::string& line) {
  auto at = log.find(line);
  if (at == std::string::npos) return {};
  auto next = log.find('\n', at) + 1;
  auto end = log.find('\n', next);
  if (end == std::string::npos) return {};
  return log.substr(next + 20, end - next - 19);
}

// Every way the program is asked to stop is logged with its reason before
// "supervisor stopped", and with how the agent ended.
TEST(App, EveryStopSaysWhy) {
  struct Case {
    std::string reason;
    std::vector<std::string> agent;
    std::function<void(Supervisor&)> stop;
  };
  auto endSession = [](LPARAM how) {
    return [how](Supervisor& s) {
      HWND w = s.stopWindow();
      ASSERT_NE(w, nullptr);
      DWORD_PTR answer = 0;
      ASSERT_TRUE(SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, how, SMTO_NORMAL, 20000, &answer));
      ASSERT_TRUE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, how, SMTO_NORMAL, 20000, &answer));
    };
  };
  const std::vector<std::string> linked = {"--connect", "--hello", "--stdout", "link", "--stdout", "-up!", "--wait"};
  const Case cases[] = {
      {"asked to close (WM_CLOSE)", linked, [](Supervisor& s) { ASSERT_TRUE(s.requestClose()); }},
      {"-stop-running", linked,
       [](Supervisor&) {
         TempDir prog;
         Supervisor stopper(supervisorPath(), {"-stop-running"}, prog.path());
         EXPECT_EQ(stopper.waitExitWithin(40s), 0) << stopper.out.text();
       }},
      {"the Windows session is ending", linked, endSession(ENDSESSION_LOGOFF)},
      {"an installer's Restart Manager closes it", linked, endSession(ENDSESSION_CLOSEAPP)},
      {"the agent asked to stop the service",
       {"--connect", "--hello", "--stdout", "link", "--stdout", "-up!", "--call", "service.stop", "-", "--wait"},
       [](Supervisor&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir data;
    std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--"};
    args.insert(args.end(), c.agent.begin(), c.agent.end());
    Supervisor s(supervisorPath(), args, data.path());
    ASSERT_FALSE(s.startError) << s.startError.text();
    ASSERT_TRUE(s.out.waitFor("link-up!")) << s.out.text();
    c.stop(s);
    EXPECT_EQ(s.waitExit(), 0) << s.out.text();
    std::string log = readDaily(data.folder() / "logs", "supervisor");
    auto why = log.find(" stopping: " + c.reason + "\n");
    EXPECT_NE(why, std::string::npos) << log;
    EXPECT_LT(why, log.find(" supervisor stopped\n")) << log;
    EXPECT_EQ(log.find(" stopping: "), why) << "one reason only:\n" << log;
    // The agent answered and exited by itself.
    EXPECT_NE(log.find(" agent exited by itself "), std::string::npos) << log;
    EXPECT_EQ(log.find("killing"), std::string::npos) << log;
    if (c.reason == "-stop-running") {
      // The stopper's verdict comes last, in the stopped supervisor's log.
      EXPECT_EQ(entryAfter(log, " supervisor stopped\n"),
                "-stop-running: the supervisor (pid " + std::to_string(s.pid()) + ") has stopped\n")
          << log;
    } else {
      EXPECT_EQ(lastEntry(log), "supervisor stopped\n") << log;
    }
  }
}

// A supervisor ended without its stop (a crash, a forced end) leaves its
// marker beside its logs; the next start in the same data folder says so,
// with the time of the last line the ended one wrote. An orderly stop
// removes the marker.
TEST(App, ARunEndedWithoutItsStopIsNoticedAtTheNextStart) {
  TempDir data;
  const std::vector<std::string> args{"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--",
                                      "--stdout", "rea", "--stdout", "dy!", "--wait"};
  const fs::path marker = data.folder() / "supervisor.running";
  std::string lastStamp;
  {
    Supervisor first(supervisorPath(), args, data.path());
    ASSERT_TRUE(first.out.waitFor("ready!")) << first.out.text();
    EXPECT_EQ(readFile(marker.string()).rfind("pid " + std::to_string(first.pid()) + " started ", 0), 0u)
        << readFile(marker.string());
    first.kill();
    EXPECT_GE(first.waitExit(), 0);
    std::string log = readDaily(data.folder() / "logs", "supervisor");
    ASSERT_GT(log.size(), 20u);
    lastStamp = log.substr(log.rfind('\n', log.size() - 2) + 1, 19);
  }
  EXPECT_TRUE(fs::exists(marker));
  Supervisor next(supervisorPath(), args, data.path());
  ASSERT_TRUE(next.out.waitFor("ready!")) << next.out.text();
  EXPECT_NE(next.out.text().find(" warning: the previous run ended without stopping (its last line was at " +
                                 lastStamp + ")\n"),
            std::string::npos)
      << next.out.text();
  ASSERT_TRUE(next.requestClose());
  EXPECT_EQ(next.waitExit(), 0);
  EXPECT_FALSE(fs::exists(marker));
  Supervisor third(supervisorPath(), args, data.path());
  ASSERT_TRUE(third.out.waitFor("ready!")) << third.out.text();
  ASSERT_TRUE(third.requestClose());
  EXPECT_EQ(third.waitExit(), 0);
  EXPECT_EQ(third.out.text().find("previous run"), std::string::npos) << third.out.text();
}

// An agent that floods its output fills one day's file up to its limit,
// then one line on a line of its own says the rest of the day is dropped;
// every one of its writes succeeds meanwhile.
TEST(App, AFloodLeavesTheDaysFileAtItsLimit) {
  TempDir data;
  const std::string rec = data.file("rec.txt");
  Supervisor s(supervisorPath(),
               {"-log-limit-mb", "1", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--pour",
                "104857600", std::string(4096, 'f'), "--record", rec, "--wait"},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  readRecord(rec);  // once the 100 MiB have been written
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
  std::string out = readDaily(data.folder() / "logs", "agent-output");
  EXPECT_LE(out.size(), 1024u * 1024u + 200u);
  EXPECT_GE(out.size(), 1024u * 1024u - 64u * 1024u);
  const std::string note = " warning: the day's limit of 1.0 MiB is reached; the rest of the agent's output is "
                           "dropped until the next day\n";
  auto at = out.find(note);
  ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  // On a line of its own, though the agent's last chunk ended mid-line.
  EXPECT_EQ(out.substr(at - 21, 2), "f\n");
  EXPECT_TRUE(out.ends_with(note));
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_EQ(log.find("agent exited"), std::string::npos) << log;
}

// Logs that cannot be written (held by another program without sharing)
// hold up nothing: the agent's writes all succeed, the console still shows
// everything, -status names the problem, and once the files are free the
// first lines they take say what was lost.
TEST(App, LogsThatCannotBeWrittenAreSeenAndTheirLossTold) {
  TempDir data;
  fs::create_directories(data.folder() / "logs");
  std::map<std::string, platform::UniqueFile> locks;
  for (const char* prefix : {"supervisor", "agent-output"}) {
    std::string file = (data.folder() / "logs" / (std::string(prefix) + "-" + today() + ".log")).string();
    locks[prefix].reset(CreateFileW(toWide(file)->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(locks[prefix]) << file;
  }
  Supervisor s(supervisorPath(),
               {"-console", "-data-dir", data.path(), "-agent", testagent::agentPath(), "--", "--connect", "--hello",
                "--pour", "4194304", std::string(4096, 'p'), "--wait"},
               data.path());
  ASSERT_FALSE(s.startError) << s.startError.text();
  ASSERT_TRUE(s.out.waitFor("poured 4194304\r\n")) << s.out.text().size();
  ASSERT_TRUE(s.out.waitFor("agent connected: ")) << s.out.text().substr(0, 2000);
  StatusRun run = askStatus();
  EXPECT_EQ(run.status, 0) << run.line;
  EXPECT_NE(run.line.find(R"(,"log_error":"open )"), std::string::npos) << run.line;
  EXPECT_NE(run.line.find("supervisor-" + today() + ".log: "), std::string::npos) << run.line;
  locks.clear();
  ASSERT_TRUE(s.requestClose());
  EXPECT_EQ(s.waitExit(), 0);
  std::string log = readDaily(data.folder() / "logs", "supervisor");
  EXPECT_EQ(log.find(" warning: "), 19u) << log;
  EXPECT_NE(log.find(" lines of this log could not be written ("), std::string::npos) << log;
  EXPECT_NE(log.find(" stopping: asked to close (WM_CLOSE)\n"), std::string::npos) << log;
  EXPECT_EQ(lastEntry(log), "supervisor stopped\n") << log;
  std::string out = readDaily(data.folder() / "logs", "agent-output");
  EXPECT_NE(out.find(" MiB of the agent's output could not be written ("), std::string::npos)
      << out.substr(0, 2000);
  EXPECT_EQ(out.find("pppp"), std::string::npos);
}

}  // namespace
}  // namespace tessary
