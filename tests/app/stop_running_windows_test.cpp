// StopRunning against stand-ins in this process, under Windows (Wine
// here): a guard of a test name, and a stop window of a test class that
// hears WM_CLOSE but does not end (this process never does while the test
// runs). So the bounds, the window that comes late and the guard without
// a window are shown in a second or two; that a real supervisor stops in
// order is shown with the program in app_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/context.h"
#include "platform/handle_windows.h"
#include "platform/window_windows.h"
#include "stop_running_windows.h"

namespace tessary::app {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kClass[] = L"TessaryStopRunningTestWindow";

// A top-level window of the test class on a thread of its own, made after
// `delay`; it counts the WM_CLOSE it gets and stays.
class StandIn final : platform::WindowHandler {
 public:
  explicit StandIn(Duration delay) {
    thread_ = std::jthread([this, delay] {
      // The late window is the case under test, not a wait for anything.
      std::this_thread::sleep_for(delay);
      auto w = platform::CreateHiddenWindow(kClass, L"stand-in", this);
      if (!w) return;
      made_.fire();
      platform::PumpMessages(done_);
    });
  }
  ~StandIn() { done_.fire(); }

  int closes() const { return closes_; }
  bool waitMade() const { return made_.waitUntil(Clock::now() + 20s); }
  bool waitClosed() const { return closed_.waitUntil(Clock::now() + 20s); }

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_CLOSE) {
      ++closes_;
      closed_.fire();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::atomic<int> closes_{0};
  Event made_, closed_, done_;
  std::jthread thread_;
};

TEST(StopRunning, FindsAsksAndKeepsItsBounds) {
  struct Case {
    const char* name;
    bool guard;
    std::optional<Duration> window;  // made after this long; none without
    int status;
    std::string message;
    bool asked;
  };
  const std::string me = "the supervisor (pid " + std::to_string(GetCurrentProcessId()) + ")";
  const Case cases[] = {
      {"nothing runs", false, std::nullopt, 0, "no supervisor is running in this session", false},
      {"its window does not end", true, 0ms, 1, me + " did not stop within 500ms", true},
      {"a window without the guard is still asked", false, 0ms, 1, me + " did not stop within 500ms", true},
      {"the window comes late", true, 300ms, 1, me + " did not stop within 500ms", true},
      {"the guard without a window", true, std::nullopt, 1,
       "a supervisor holds the single-instance guard but has no stop window after 1.5s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string guardName = "Local\\TessaryStopRunningTest-" + std::to_string(GetCurrentProcessId());
    platform::UniqueHandle guard;
    if (c.guard) {
      guard.reset(CreateMutexW(nullptr, FALSE, std::wstring(guardName.begin(), guardName.end()).c_str()));
      ASSERT_TRUE(guard);
    }
    std::optional<StandIn> window;
    if (c.window) {
      window.emplace(*c.window);
      // A window meant to be there from the start is waited for.
      if (*c.window == 0ms) ASSERT_TRUE(window->waitMade());
    }

    auto t0 = Clock::now();
    StopRunningResult r = StopRunning({.windowClass = kClass, .guardName = guardName, .windowWait = 1500ms,
                                       .stopWait = 500ms});
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.message, c.message);
    if (c.asked) EXPECT_TRUE(window->waitClosed());
    EXPECT_EQ(window ? window->closes() : 0, c.asked ? 1 : 0);
    // Within its bounds: the window's wait and the stop's, and some slack.
    EXPECT_LT(took, 1500ms + 500ms + 1s);
  }
}

}  // namespace
}  // namespace tessary::app
