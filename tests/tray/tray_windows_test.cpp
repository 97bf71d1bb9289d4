// The Win32 notification-area facility in this process, under the real
// desktop (Wine's tray under Xvfb in the build): many status snapshots
// leave the process's object and handle counts where they were.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "base/text.h"
#include "platform/usage_windows.h"
#include "tray/facility_windows.h"
#include "tray/log_lines.h"
#include "tray/tray.h"

namespace tessary::tray {
namespace {

using namespace std::chrono_literals;

// Forwards to the real facility and counts the icons it was given, so the
// test can wait until the tray has shown a snapshot.
class CountingFacility : public Facility {
 public:
  explicit CountingFacility(Facility& real) : real_(real) {}
  Error run(Events& events) override { return real_.run(events); }
  std::function<void()> poster() override { return real_.poster(); }
  Error showIcon() override { return real_.showIcon(); }
  void setIcon(std::span<const std::uint8_t> ico) override {
    real_.setIcon(ico);
    icons_.fetch_add(1);
    changed_.putNewest(true);
  }
  void setTooltip(std::string_view text) override { real_.setTooltip(text); }
  ItemId addMenuItem(std::string_view title, std::string_view tooltip) override {
    return real_.addMenuItem(title, tooltip);
  }
  void addSeparator() override { real_.addSeparator(); }
  void setTitle(ItemId item, std::string_view title) override { real_.setTitle(item, title); }
  void enable(ItemId item) override { real_.enable(item); }
  void disable(ItemId item) override { real_.disable(item); }
  void setTimer(std::optional<TimePoint> at) override { real_.setTimer(at); }
  void quit() override { real_.quit(); }

  // Waits until n icons have been set in all; false at the bound.
  bool waitIcons(int n) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 60s);
    while (icons_.load() < n) {
      if (!changed_.take(ctx)) return false;
    }
    return true;
  }

 private:
  Facility& real_;
  std::atomic<int> icons_{0};
  Slot<bool> changed_;
};

// What the system counts for this process. Wine 8 counts neither GDI nor
// USER objects for GetGuiResources nor handles for GetProcessHandleCount
// (all read 0). There, and only there, the GDI objects are counted in the
// process's GDI handle table (Wine keeps one per process; an icon made
// from bytes holds two bitmaps in it) and the handles in the system's
// handle list; Wine has no count of USER objects at all.
struct Counts {
  DWORD gdi = 0, user = 0, handles = 0;
  long gdiTable = -1, handleList = -1;
};

// The handle list also holds Wine's and the threads library's own handles.
// In some runs one Event appears among them during the snapshots and stays
// (a wait object made the first time it is needed and kept); that is no
// leak, which would grow with the 1,000 snapshots. So the list, and only
// the list, may be a few handles up.
constexpr long kOneOffHandles = 3;

bool flat(const Counts& before, const Counts& after) {
  return after.gdi == before.gdi && after.user == before.user && after.handles == before.handles &&
         after.gdiTable == before.gdiTable && after.handleList <= before.handleList + kOneOffHandles;
}

long gdiTableEntries() {
  PROCESS_BASIC_INFORMATION pbi{};
  if (::NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &pbi, sizeof pbi, nullptr) != 0) {
    return -1;
  }
  // PEB.GdiSharedHandleTable on x64: entries of 24 bytes, the type at 14.
  auto* peb = reinterpret_cast<unsigned char*>(pbi.PebBaseAddress);
  auto* table = *reinterpret_cast<unsigned char**>(peb + 0xF8);
  if (!table) return -1;
  MEMORY_BASIC_INFORMATION mbi{};
  if (!VirtualQuery(table, &mbi, sizeof mbi)) return -1;
  std::size_t entries = (static_cast<unsigned char*>(mbi.BaseAddress) + mbi.RegionSize - table) / 24;
  long n = 0;
  for (std::size_t i = 0; i < entries; ++i) n += table[i * 24 + 14] != 0;
  return n;
}

Counts counts() {
  Counts c;
  HANDLE self = GetCurrentProcess();
  c.gdi = GetGuiResources(self, GR_GDIOBJECTS);
  c.user = GetGuiResources(self, GR_USEROBJECTS);
  GetProcessHandleCount(self, &c.handles);
  if (c.gdi == 0) c.gdiTable = gdiTableEntries();
  if (c.handles == 0) c.handleList = testing::handleCount();
  return c;
}

std::string text(const Counts& c) {
  return "GetGuiResources gdi=" + std::to_string(c.gdi) + " user=" + std::to_string(c.user) +
         ", GetProcessHandleCount=" + std::to_string(c.handles) + ", GDI table=" + std::to_string(c.gdiTable) +
         ", handle list=" + std::to_string(c.handleList);
}

supervisor::Status snapshot(int i) {
  supervisor::Status st;
  st.State = i % 2 ? "restarting" : "starting";
  st.RestartAt = std::chrono::system_clock::now() + 30s;  // red, alternating with amber
  st.LastExit = "exited with code " + std::to_string(i);
  return st;
}

TEST(TrayWindows, ThousandSnapshotsLeaveCountsFlat) {
  Slot<supervisor::Status> statuses;
  Event done;
  Options o{&statuses, [] {}, [] {}, &done, "C:\\logs"};
  auto real = makeWindowsFacility();
  CountingFacility facility(*real);
  Desktop desktop{[](const std::string&) { return Error(); }, [](const std::string&, const std::string&) { return false; }};
  Error result;
  std::jthread tray([&] { result = tray::Run(o, facility, desktop); });

  // Warm up: ready's icon, then both colours once, so the icon cache and
  // the system's own first-use allocations are in place.
  ASSERT_TRUE(facility.waitIcons(1)) << "the tray never became ready";
  int shown = 1;
  for (int i = 0; i < 4; ++i) {
    statuses.putNewest(snapshot(i));
    ASSERT_TRUE(facility.waitIcons(++shown));
  }
  Counts before = counts();
  for (int i = 0; i < 1000; ++i) {
    statuses.putNewest(snapshot(i));
    ASSERT_TRUE(facility.waitIcons(++shown)) << "snapshot " << i;
  }
  Counts after = counts();
  EXPECT_TRUE(flat(before, after)) << "before: " << text(before) << "\nafter:  " << text(after);
  // At least one counter must have counted something, or the check proves
  // nothing.
  EXPECT_TRUE(before.gdi > 0 || before.gdiTable > 0) << text(before);
  EXPECT_TRUE(before.handles > 0 || before.handleList > 0) << text(before);

  done.fire();
  tray.join();
  EXPECT_FALSE(result) << result.text();
}

// The shell as it is at log-on while Explorer starts: it refuses the icon,
// without an error code, until it is ready; then it is Wine's own. (Wine's
// shell never refuses: it has a notification area from the start.)
class StartingShell {
 public:
  NotifyIconCall call() {
    return [this](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
      if ((message == NIM_ADD || message == NIM_MODIFY) && !ready_) {
        ++refused_;
        return FALSE;
      }
      return Shell_NotifyIconW(message, data);
    };
  }
  void ready() { ready_ = true; }
  int refused() const { return refused_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<int> refused_{0};
};

// The tray's window in this process.
HWND trayWindow() { return FindWindowW(L"TessaryTrayWindow", nullptr); }

// Whether the notification area has the tray's icon: Wine's shell updates
// only an icon it knows.
bool iconIsIn(HWND window) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// What the shell sends the tray's window when the user lets go of the
// right button over the icon: the icon's callback message
// (tray_windows.cpp) with the mouse event.
constexpr UINT kIconCallback = WM_APP + 1;

// The open popup menu of this process, or null.
HWND openMenu() {
  struct Find {
    DWORD pid;
    HWND found;
  } find{GetCurrentProcessId(), nullptr};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t cls[16] = {};
        GetClassNameW(h, cls, 16);
        if (owner == f->pid && std::wstring_view(cls) == L"#32768" && IsWindowVisible(h)) f->found = h;
        return f->found ? FALSE : TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// The text of the open menu's first item (the status line).
std::wstring statusLine(HWND menu) {
  DWORD_PTR handle = 0;
  if (!SendMessageTimeoutW(menu, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, 5000, &handle) || !handle) return {};
  wchar_t text[128] = {};
  GetMenuStringW(reinterpret_cast<HMENU>(handle), 1, text, 128, MF_BYCOMMAND);
  return text;
}

// Opening the menu, moving the pointer, a box's appearing: none of these
// comes with an event another thread can wait on, so the test looks again
// until it holds or the bound passes.
template <class Check>
bool eventually(Check check) {
  auto until = Clock::now() + 60s;
  while (!check()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The open menu runs its own message loop on the tray's thread; snapshots
// still reach the menu meanwhile, and the end of the program closes it
// rather than waiting for the user.
TEST(TrayWindows, OpenMenuFollowsSnapshotsAndClosesWithDone) {
  Slot<supervisor::Status> statuses;
  Event done, returned;
  Options o{&statuses, [] {}, [] {}, &done, "C:\\logs"};
  auto real = makeWindowsFacility();
  CountingFacility facility(*real);
  Desktop desktop{[](const std::string&) { return Error(); }, [](const std::string&, const std::string&) { return false; }};
  Error result;
  std::jthread tray([&] {
    result = tray::Run(o, facility, desktop);
    returned.fire();
  });
  ASSERT_TRUE(facility.waitIcons(1)) << "the tray never became ready";
  HWND window = trayWindow();
  ASSERT_NE(window, nullptr);

  ASSERT_TRUE(PostMessageW(window, kIconCallback, 1, WM_RBUTTONUP));
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] { return (menu = openMenu()) != nullptr; })) << "the menu did not open";
  EXPECT_EQ(statusLine(menu), L"Starting\u2026");

  supervisor::Status st;
  st.State = "running";
  st.PID = 42;
  st.Connected = true;
  st.AgentVersion = "1.0";
  statuses.putNewest(st);
  EXPECT_TRUE(eventually([&] { return statusLine(menu) == L"Running (v1.0)"; }))
      << "the open menu shows " << fromWide(statusLine(menu));

  done.fire();
  if (!returned.waitUntil(Clock::now() + 60s)) {
    ADD_FAILURE() << "the open menu held the tray after Done";
    // What the system sends an open menu's owner to close it, so that the
    // tray's thread can still be joined.
    PostMessageW(window, WM_CANCELMODE, 0, 0);
  }
  tray.join();
  EXPECT_EQ(openMenu(), nullptr);
  EXPECT_FALSE(result) << result.text();
}

// The real facility on Wine's desktop with a shell that is not ready yet.
class RefusedIcon : public ::testing::Test {
 protected:
  void start() {
    o.Log = logs.hook();
    facility = makeWindowsFacility(shell.call());
    runner = std::jthread([this] {
      result = tray::Run(o, *facility, desktop);
      returned.fire();
    });
  }
  void TearDown() override {
    done.fire();
    EXPECT_TRUE(returned.waitUntil(Clock::now() + 60s)) << "Run did not return after Done";
    runner = {};
    EXPECT_FALSE(result) << result.text();
  }

  Slot<supervisor::Status> statuses;
  Event done, returned;
  Options o{&statuses, [] {}, [] {}, &done, "C:\\logs"};
  Desktop desktop{[](const std::string&) { return Error(); },
                  [](const std::string&, const std::string&) { return false; }};
  StartingShell shell;
  testing::LogLines logs;
  std::unique_ptr<Facility> facility;
  Error result;
  std::jthread runner;
};

const std::string kRetrying = "warning: no tray icon yet, will retry: failed without an error code";

TEST_F(RefusedIcon, GoesInOnTheTimerOnceTheShellIsReady) {
  o.IconRetryEvery = 10ms;
  o.IconRetryFor = 60s;
  start();
  ASSERT_TRUE(logs.waitFor(1));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kRetrying});
  HWND window = trayWindow();
  ASSERT_NE(window, nullptr) << "no tray window while the icon is refused";
  EXPECT_FALSE(iconIsIn(window));
  statuses.putNewest(supervisor::Status{});

  shell.ready();
  ASSERT_TRUE(logs.waitFor(2));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kRetrying, "tray icon shown"}));
  EXPECT_TRUE(iconIsIn(window));
}

// Explorer announces its taskbar to every top-level window once it is up;
// the tray's window hears it and the icon goes in without the timer.
TEST_F(RefusedIcon, GoesInWhenTheTaskbarIsAnnounced) {
  o.IconRetryEvery = 1h;
  o.IconRetryFor = 2h;
  start();
  ASSERT_TRUE(logs.waitFor(1));
  int refused = shell.refused();
  HWND window = trayWindow();
  ASSERT_NE(window, nullptr);

  shell.ready();
  ASSERT_TRUE(SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
  ASSERT_TRUE(logs.waitFor(2));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kRetrying, "tray icon shown"}));
  EXPECT_EQ(shell.refused(), refused) << "tried on the timer";
  EXPECT_TRUE(iconIsIn(window));
}

// Tries that run out leave the program without an icon, and the tray still
// goes away when the program stops (TearDown).
TEST_F(RefusedIcon, RunsOutAndStillGoesAwayWithDone) {
  o.IconRetryEvery = 10ms;
  o.IconRetryFor = 100ms;
  start();
  ASSERT_TRUE(logs.waitFor(2));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              kRetrying, "warning: no tray icon, running headless: failed without an error code"}));
  EXPECT_NE(trayWindow(), nullptr);
}

}  // namespace
}  // namespace tessary::tray
