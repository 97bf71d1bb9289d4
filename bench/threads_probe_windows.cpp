// The supervisor's threads and private memory at idle, under Wine: the real
// tessary-supervisor.exe with the test agent connected and idle, once with
// its tray icon and once with -no-tray, beside a program that has only a
// hidden window and its message loop (this program, started with
// --empty-window), measured in the same run. Prints "name: value unit"
// lines; run by scripts/bench.
//
//   idle_threads_tray, idle_threads_headless, idle_threads_empty_window
//                        the process's threads once their count has held
//                        still for a while
//   idle_private_mib_…   its private bytes then (Wine reports no commit
//                        charge: there, its committed private regions)
//   idle_private_mib_over_empty
//                        the supervisor's (with the tray) above the empty
//                        window's
//   idle_private_mib_empty_window_with_threads, idle_private_mib_per_thread
//                        the empty window again with as many more idle
//                        threads (started as std::thread starts ours, each
//                        blocked in one wait) as the supervisor with the
//                        tray has beyond it, and what each of those costs:
//                        what this Wine charges for a thread alone
//   idle_private_mib_over_empty_with_threads
//                        the supervisor's (with the tray) above that: what
//                        it holds beyond its threads' own cost
//
//   printing_threads_idle, printing_threads_max, printing_threads_seen
//                        with --rig: the supervisor with the tray once
//                        idle, then the most threads seen at one look and
//                        the different threads seen in all while its agent
//                        prints 100 receipts one after another to the
//                        rig's bench queue
//
//   threads_probe.exe [--rig RIG-FOLDER] [SUPERVISOR.EXE [TEST-AGENT.EXE]]
//
// Without paths it uses the ones this build made. The rig is the one
// tests/winspool/printer_rig.py made, with CUPS_SERVER pointing at it.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "startup.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/command_line.h"
#include "platform/handle_windows.h"
#include "winspool/rig_windows.h"

namespace {

using namespace tessary;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::UniqueFile;
using platform::UniqueHandle;

// Generous: the machines that run the benchmarks are shared and busy.
constexpr auto kBound = 60s;
// Idle means the thread count has not moved for this many looks in a row.
constexpr auto kLookEvery = 100ms;
constexpr int kStillLooks = 20;

constexpr wchar_t kEmptyWindowFlag[] = L"--empty-window";
// Followed by a count: that many more threads, idle in one wait each.
constexpr wchar_t kIdleThreadsFlag[] = L"--idle-threads";
constexpr wchar_t kEmptyWindowClass[] = L"TessaryThreadsProbeEmptyWindow";
// The supervisor's windows: the one that hears stop requests, and the
// tray's.
constexpr wchar_t kStopWindowClass[] = L"TessarySupervisorStopWindow";
constexpr wchar_t kTrayWindowClass[] = L"TessaryTrayWindow";

// ---- The reference: a hidden window and its message loop ---------------------

LRESULT CALLBACK emptyWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(h, msg, wp, lp);  // WM_CLOSE destroys the window
}

int runEmptyWindow(int idleThreads) {
  // They wait for the window's end, so that they are joined before the
  // program ends.
  UniqueHandle over(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!over) return 1;
  std::vector<std::thread> idle;
  for (int i = 0; i < idleThreads; ++i) {
    idle.emplace_back([h = over.get()] { ::WaitForSingleObject(h, INFINITE); });
  }
  struct Joined {
    HANDLE over;
    std::vector<std::thread>& threads;
    ~Joined() {
      ::SetEvent(over);
      for (auto& t : threads) t.join();
    }
  } joined{over.get(), idle};
  WNDCLASSW wc{};
  wc.lpfnWndProc = emptyWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kEmptyWindowClass;
  if (!::RegisterClassW(&wc)) return 1;
  // Destroyed by WM_CLOSE, which is how the probe ends this program.
  HWND h = ::CreateWindowExW(0, kEmptyWindowClass, L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                             wc.hInstance, nullptr);
  if (!h) return 1;
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  return 0;
}

// ---- A process of ours ----------------------------------------------------------

// A started process, ended by force if the probe leaves it running (when
// a step fails).
class Child {
 public:
  static Expected<Child> start(const std::string& program, const std::vector<std::string>& args,
                               const fs::path& dir) {
    auto line = platform::buildCommandLine(program, args);
    if (!line) return fail(Error::wrap("command line", line.error()));
    auto cmd = toWide(*line);
    if (!cmd) return fail(Error::wrap("command line", cmd.error()));
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION pi{};
    // No console, as a program started from the desktop has none.
    if (!::CreateProcessW(nullptr, cmd->data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                          dir.wstring().c_str(), &si, &pi)) {
      return fail(Error::wrap("start " + program, Error::system(::GetLastError())));
    }
    UniqueHandle thread(pi.hThread);
    return Child(UniqueHandle(pi.hProcess), pi.dwProcessId);
  }
  Child(Child&&) = default;
  ~Child() {
    if (running()) ::TerminateProcess(process_.get(), 1);
  }

  DWORD pid() const { return pid_; }
  HANDLE handle() const { return process_.get(); }
  bool running() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  // Waits, bounded, for its end; its exit code, or nothing at the bound.
  std::optional<DWORD> waitExit() const {
    auto ms = static_cast<DWORD>(std::chrono::milliseconds(kBound).count());
    if (::WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  Child(UniqueHandle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

  UniqueHandle process_;
  DWORD pid_ = 0;
};

// Polls check() until it holds, while the child runs; false when the child
// ended or the bound passed first. What is waited for here (a log line, a
// window of another process, a count holding still) comes with no event
// this program could wait on.
template <class Check>
bool pollUntil(const Child& child, Check check) {
  auto deadline = Clock::now() + kBound;
  while (!check()) {
    if (!child.running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLookEvery);
  }
  return true;
}

// The process's top-level window of the class, if it has one.
HWND windowOf(DWORD pid, const wchar_t* cls) {
  struct Find {
    DWORD pid;
    const wchar_t* cls;
    HWND found;
  } f{pid, cls, nullptr};
  ::EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(h, &owner);
        wchar_t name[256];
        if (owner != f->pid || ::GetClassNameW(h, name, 256) == 0 || std::wstring_view(name) != f->cls) return TRUE;
        f->found = h;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// Asks the process to stop the way taskkill without /f does (WM_CLOSE to
// its window of the class) and waits, bounded, for its end; its exit code.
Expected<DWORD> closeAndWait(const Child& child, const wchar_t* cls) {
  HWND h = nullptr;
  if (!pollUntil(child, [&] { return (h = windowOf(child.pid(), cls)) != nullptr; })) {
    return fail(Error::make("no window of class " + fromWide(cls) + " to close"));
  }
  ::PostMessageW(h, WM_CLOSE, 0, 0);
  auto code = child.waitExit();
  if (!code) return fail(Error::make("still running after WM_CLOSE"));
  return *code;
}

// ---- What a process holds ------------------------------------------------------

Expected<int> threadCount(DWORD pid) {
  UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return fail(Error::wrap("thread snapshot", Error::system(::GetLastError())));
  int n = 0;
  THREADENTRY32 te{sizeof(te)};
  for (BOOL ok = ::Thread32First(snap.get(), &te); ok; ok = ::Thread32Next(snap.get(), &te)) {
    n += te.th32OwnerProcessID == pid;
  }
  return n;
}

// The process's commit charge. Wine leaves PrivateUsage at 0; there the
// sum of the committed private regions stands in (what tests/supervisor's
// usage counts inside a process), read through the same handle.
Expected<std::size_t> privateBytes(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof(pmc);
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc))) {
    return fail(Error::wrap("process memory", Error::system(::GetLastError())));
  }
  if (pmc.PrivateUsage != 0) return pmc.PrivateUsage;
  std::size_t total = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (char* p = nullptr; ::VirtualQueryEx(process, p, &mbi, sizeof(mbi)) == sizeof(mbi);
       p = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
  }
  return total;
}

struct Idle {
  int threads = 0;
  std::size_t privateBytes = 0;
};

// Waits until the thread count has held still for kStillLooks looks in a
// row (start-up's threads ended, the agent's hello served), then reads
// both figures.
Expected<Idle> idle(const Child& child) {
  int last = -1, still = 0;
  Error error;
  bool settled = pollUntil(child, [&] {
    auto n = threadCount(child.pid());
    if (!n) {
      error = n.error();
      return true;
    }
    still = *n == last ? still + 1 : 0;
    last = *n;
    return still >= kStillLooks;
  });
  if (error) return fail(error);
  if (!settled) return fail(Error::make("the thread count did not settle (last " + std::to_string(last) + ")"));
  auto bytes = privateBytes(child.handle());
  if (!bytes) return fail(bytes.error());
  return Idle{last, *bytes};
}

// ---- The supervisor -------------------------------------------------------------

// A folder of its own for each run's logs, removed at the end.
class DataDir {
 public:
  DataDir() : path_(fs::temp_directory_path() / ("tessary-threads-" + randomHex(8))) { fs::create_directories(path_); }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // The supervisor's daily log, and the agent's output's, as they are now
  // (empty before they exist).
  std::string supervisorLog() const { return log(L"supervisor-"); }
  std::string agentLog() const { return log(L"agent-output-"); }

 private:
  std::string log(std::wstring_view prefix) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_ / "logs", ec)) {
      if (e.path().filename().wstring().starts_with(prefix)) return read(e.path());
    }
    return {};
  }

  // Shares writing and deletion: the supervisor keeps its log open.
  static std::string read(const fs::path& p) {
    UniqueFile h(::CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
    std::string data;
    char buf[4096];
    DWORD n = 0;
    while (h && ::ReadFile(h.get(), buf, sizeof(buf), &n, nullptr) && n > 0) data.append(buf, n);
    return data;
  }

  fs::path path_;
};

// The supervisor with the test agent, which connects, says hello and then
// only answers pings: idle, as on a till between receipts. With a printer
// queue, once the idle figures are read, the agent prints 100 receipts one
// after another (started by a file the probe makes) and the probe looks at
// the supervisor's threads while they are answered. Stopped in order at
// the end.
struct Run {
  Idle idle;
  // While printing: the most threads seen at one look, and how many
  // different threads were seen in all.
  int printingMaxThreads = 0;
  std::size_t printingThreadsSeen = 0;
};

// The ids of the process's threads now.
Expected<std::vector<DWORD>> threadIds(DWORD pid) {
  UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return fail(Error::wrap("thread snapshot", Error::system(::GetLastError())));
  std::vector<DWORD> ids;
  THREADENTRY32 te{sizeof(te)};
  for (BOOL ok = ::Thread32First(snap.get(), &te); ok; ok = ::Thread32Next(snap.get(), &te)) {
    if (te.th32OwnerProcessID == pid) ids.push_back(te.th32ThreadID);
  }
  return ids;
}

constexpr int kPrints = 100;

Expected<Run> supervisorAtIdle(const std::string& exe, const std::string& agent, bool tray,
                               const std::optional<std::string>& queue = std::nullopt) {
  DataDir data;
  const fs::path go = data.path() / "print-now";
  std::vector<std::string> args{"-data-dir", fromWide(data.path().wstring()), "-agent", agent};
  if (!tray) args.push_back("-no-tray");
  args.insert(args.end(), {"--", "--connect", "--hello"});
  if (queue) {
    args.insert(args.end(), {"--wait-file", fromWide(go.wstring()), "--call-times", std::to_string(kPrints),
                             "printer.print", "{\"printer\":\"" + *queue + "\",\"data\":\"UmVjZWlwdAo=\"}"});
  }
  args.push_back("--wait");
  auto sup = Child::start(exe, args, data.path());
  if (!sup) return fail(sup.error());

  // With the tray, its window is there and the notification area has not
  // refused the icon, or has taken it since ("tray icon shown" is logged
  // only after a refusal).
  auto iconIn = [&] {
    std::string log = data.supervisorLog();
    return windowOf(sup->pid(), kTrayWindowClass) != nullptr &&
           (log.find("no tray icon") == std::string::npos || log.find("tray icon shown") != std::string::npos);
  };
  if (!pollUntil(*sup, [&] {
        return data.supervisorLog().find("agent connected: ") != std::string::npos && (!tray || iconIn());
      })) {
    return fail(Error::make("the agent did not connect" + std::string(tray ? " or the tray icon did not show" : "") +
                        ":\n" + data.supervisorLog()));
  }
  Run run;
  auto figures = idle(*sup);
  if (!figures) return fail(figures.error());
  run.idle = *figures;
  if (tray && !iconIn()) return fail(Error::make("the tray icon went:\n" + data.supervisorLog()));

  if (queue) {
    UniqueFile made(::CreateFileW(go.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    if (!made) return fail(Error::wrap("make " + fromWide(go.wstring()), Error::system(::GetLastError())));
    made.reset();
    std::vector<DWORD> seen;
    std::string answered;
    Error error;
    // Looked at as often as the snapshot allows, so that a thread that
    // lives for one print is still seen.
    auto deadline = Clock::now() + 4 * kBound;
    for (;;) {
      auto ids = threadIds(sup->pid());
      if (!ids) return fail(ids.error());
      run.printingMaxThreads = std::max(run.printingMaxThreads, static_cast<int>(ids->size()));
      for (DWORD id : *ids) {
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
      }
      std::string log = data.agentLog();
      if (auto at = log.find("answered printer.print"); at != std::string::npos && log.find('\n', at) != std::string::npos) {
        answered = log.substr(at, log.find('\n', at) - at);
        break;
      }
      if (!sup->running() || Clock::now() >= deadline) {
        return fail(Error::make("the prints were not all answered:\n" + data.supervisorLog() + "\n" + log));
      }
    }
    run.printingThreadsSeen = seen.size();
    if (answered.find(" 0 failed") == std::string::npos) {
      return fail(Error::make("prints failed: " + answered + "\n" + data.supervisorLog()));
    }
  }

  auto code = closeAndWait(*sup, kStopWindowClass);
  if (!code) return fail(Error::wrap("stop", code.error()));
  std::string log = data.supervisorLog();
  if (*code != 0 || !log.ends_with(" supervisor stopped\n")) {
    return fail(Error::make("did not stop in order (exit code " + std::to_string(*code) + "):\n" + log));
  }
  return run;
}

Expected<Idle> emptyWindowAtIdle(const std::string& self, int idleThreads = 0) {
  std::vector<std::string> args{fromWide(kEmptyWindowFlag)};
  if (idleThreads > 0) args.insert(args.end(), {fromWide(kIdleThreadsFlag), std::to_string(idleThreads)});
  auto child = Child::start(self, args, fs::temp_directory_path());
  if (!child) return fail(child.error());
  if (!pollUntil(*child, [&] { return windowOf(child->pid(), kEmptyWindowClass) != nullptr; })) {
    return fail(Error::make("its window did not come"));
  }
  auto figures = idle(*child);
  if (!figures) return fail(figures.error());
  auto code = closeAndWait(*child, kEmptyWindowClass);
  if (!code) return fail(Error::wrap("stop", code.error()));
  if (*code != 0) return fail(Error::make("exited with code " + std::to_string(*code)));
  return figures;
}

// A path the build wrote as a Unix path is reached under Wine through
// drive Z:.
std::string windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

double mib(double bytes) { return bytes / (1024 * 1024); }

// The figures of one program, or the reason there are none.
template <class T>
T figuresOf(const char* what, Expected<T> got) {
  if (!got) {
    std::fprintf(stderr, "threads_probe: %s: %s\n", what, got.error().text().c_str());
    std::exit(1);
  }
  return *got;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring_view(argv[1]) == kEmptyWindowFlag) {
    int idleThreads = 0;
    if (argc == 4 && std::wstring_view(argv[2]) == kIdleThreadsFlag) idleThreads = std::stoi(fromWide(argv[3]));
    return runEmptyWindow(idleThreads);
  }

  std::vector<std::wstring> rest(argv + 1, argv + argc);
  std::optional<std::string> rig;
  if (rest.size() >= 2 && rest[0] == L"--rig") {
    rig = fromWide(rest[1]);
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  std::string exe = rest.size() > 0 ? fromWide(rest[0]) : windowsPath(TESSARY_SUPERVISOR_EXE);
  std::string agent = rest.size() > 1 ? fromWide(rest[1]) : windowsPath(TESSARY_TEST_AGENT);
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) {
    std::fprintf(stderr, "threads_probe: own path: %s\n", systemErrorText(::GetLastError()).c_str());
    return 1;
  }

  Idle empty = figuresOf("the empty window", emptyWindowAtIdle(fromWide(std::wstring_view(self, n))));
  Run tray = figuresOf("the supervisor with the tray", supervisorAtIdle(exe, agent, true));
  Run headless = figuresOf("the supervisor without the tray", supervisorAtIdle(exe, agent, false));

  std::printf("idle_threads_tray: %d threads (target at most 3)\n", tray.idle.threads);
  std::printf("idle_threads_headless: %d threads (target at most 2)\n", headless.idle.threads);
  std::printf("idle_threads_empty_window: %d threads\n", empty.threads);
  std::printf("idle_threads_tray_over_empty: %d threads\n", tray.idle.threads - empty.threads);
  std::printf("idle_private_mib_tray: %.1f MiB\n", mib(static_cast<double>(tray.idle.privateBytes)));
  std::printf("idle_private_mib_headless: %.1f MiB\n", mib(static_cast<double>(headless.idle.privateBytes)));
  std::printf("idle_private_mib_empty_window: %.1f MiB\n", mib(static_cast<double>(empty.privateBytes)));
  std::printf("idle_private_mib_over_empty: %.1f MiB (target at most 4)\n",
              mib(static_cast<double>(tray.idle.privateBytes) - static_cast<double>(empty.privateBytes)));
  // The same threads in the empty window, for what a thread alone costs
  // here.
  if (const int extra = tray.idle.threads - empty.threads; extra > 0) {
    Idle threaded =
        figuresOf("the empty window with threads", emptyWindowAtIdle(fromWide(std::wstring_view(self, n)), extra));
    const double perThread =
        mib(static_cast<double>(threaded.privateBytes) - static_cast<double>(empty.privateBytes)) / extra;
    std::printf("idle_private_mib_empty_window_with_threads: %.1f MiB (%d threads)\n",
                mib(static_cast<double>(threaded.privateBytes)), threaded.threads);
    std::printf("idle_private_mib_per_thread: %.2f MiB\n", perThread);
    std::printf("idle_private_mib_over_empty_with_threads: %.1f MiB\n",
                mib(static_cast<double>(tray.idle.privateBytes) - static_cast<double>(threaded.privateBytes)));
  }

  if (!rig) return 0;
  auto queue = testing::rigQueue(*rig, "bench");
  if (!queue) {
    std::fprintf(stderr, "threads_probe: no bench queue in %s\n", rig->c_str());
    return 1;
  }
  // Takes the jobs that CUPS sends on, so that the queue never backs up.
  testing::SocketPrinter printer(queue->port);
  Run printing = figuresOf("the supervisor printing", supervisorAtIdle(exe, agent, true, queue->name));
  std::printf("printing_threads_idle: %d threads (the same program before it printed)\n", printing.idle.threads);
  std::printf("printing_threads_max: %d threads while %d receipts were answered one after another "
              "(target at most the idle count plus the printing pool's %zu)\n",
              printing.printingMaxThreads, kPrints, app::kPrintingTasks);
  std::printf("printing_threads_seen: %zu different threads while printing\n", printing.printingThreadsSeen);
  return 0;
}
