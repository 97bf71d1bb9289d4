// Hidden windows, their message loop, and the desktop services, under the
// real window system (Wine's, on the build's virtual display).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/slot.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/window_windows.h"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;

// Records the messages its window gets; WM_CLOSE fires `closed` and leaves
// the window in place.
struct Recorder : WindowHandler {
  std::vector<UINT> messages;
  Event closed;
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    messages.push_back(msg);
    if (msg == WM_CLOSE) {
      closed.fire();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
};

TEST(HiddenWindow, HandlerHasEveryMessageFromNcCreateOn) {
  Recorder rec;
  auto w = CreateHiddenWindow(L"TessaryTestWindow", L"test window", &rec);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_FALSE(rec.messages.empty());
  // Only WM_GETMINMAXINFO may come before WM_NCCREATE, and it carries no
  // request of ours.
  auto nc = std::find(rec.messages.begin(), rec.messages.end(), static_cast<UINT>(WM_NCCREATE));
  ASSERT_NE(nc, rec.messages.end());
  EXPECT_TRUE(std::all_of(rec.messages.begin(), nc, [](UINT m) { return m == WM_GETMINMAXINFO; }));
  EXPECT_NE(std::find(nc, rec.messages.end(), static_cast<UINT>(WM_CREATE)), rec.messages.end());
  EXPECT_EQ(GetAncestor(w->get(), GA_PARENT), GetDesktopWindow()) << "not top level";
  EXPECT_FALSE(IsWindowVisible(w->get()));
}

// Refuses every window this thread makes, as a CBT hook may.
LRESULT CALLBACK refuseWindows(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND) return 1;
  return CallNextHookEx(nullptr, code, wp, lp);
}

// CreateWindowExW can fail without an error code (a CBT hook or the
// window's own procedure refusing it; under Wine, a missing display). The
// error says so rather than the system's text for 0 ("The operation
// completed successfully", under Wine "Success"), and no code left from
// an earlier call shows through. (Wine sets a code of its own when the
// procedure refuses WM_NCCREATE, so a hook refuses here.)
TEST(HiddenWindow, WindowRefusedWithoutAnErrorCodeSaysSo) {
  Recorder rec;
  HHOOK hook = SetWindowsHookExW(WH_CBT, refuseWindows, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  SetLastError(ERROR_FILE_NOT_FOUND);
  auto w = CreateHiddenWindow(L"TessaryRefusedWindow", L"refused", &rec);
  UnhookWindowsHookEx(hook);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "create window: failed without an error code");
  EXPECT_TRUE(w.error().is(ErrFailedWithoutCode));
}

TEST(HiddenWindow, PumpServesTheWindowUntilTheEventFires) {
  Recorder rec;
  auto w = CreateHiddenWindow(L"TessaryTestWindow", L"test window", &rec);
  ASSERT_TRUE(w) << w.error().text();
  HWND hwnd = w->get();
  // What taskkill does, from another process's point of view: a posted
  // WM_CLOSE; and a message sent from another thread, which needs the
  // loop running to be answered.
  std::jthread other([hwnd] {
    DWORD_PTR r = 0;
    SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &r);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });
  PumpMessages(rec.closed);
  EXPECT_TRUE(rec.closed.fired());
  EXPECT_TRUE(IsWindow(hwnd));
}

TEST(HiddenWindow, PumpReturnsAtOnceForAFiredEvent) {
  Event fired;
  fired.fire();
  PumpMessages(fired);
}

// Fires while the box is being made, before Confirm knows its handle.
thread_local Event* tFireOnCreate = nullptr;
LRESULT CALLBACK fireOnCreate(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_CREATEWND && tFireOnCreate) tFireOnCreate->fire();
  return CallNextHookEx(nullptr, code, wp, lp);
}

// Runs the question on its own thread, as the tray's loop does. With
// fireWhileMaking, `dismiss` fires as the system makes the box.
struct Question {
  Question(std::string title, Event* dismiss, bool fireWhileMaking = false) : title(std::move(title)) {
    thread = std::jthread([this, dismiss, fireWhileMaking] {
      HHOOK hook = nullptr;
      if (fireWhileMaking) {
        tFireOnCreate = dismiss;
        hook = SetWindowsHookExW(WH_CBT, fireOnCreate, nullptr, GetCurrentThreadId());
      }
      answer.tryPut(Confirm(this->title, "Stop Tessary?", dismiss));
      if (hook) UnhookWindowsHookEx(hook);
    });
  }
  // Waits, bounded, for the answer; nullopt when none came.
  std::optional<bool> waitAnswer() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kBound);
    auto r = answer.take(ctx);
    return r ? std::optional<bool>(*r) : std::nullopt;
  }
  // The box, once shown (there is no event for another thread's window
  // appearing, so this looks every 50 ms within the bound).
  HWND waitBox() {
    auto wide = toWide(title).value();
    auto deadline = Clock::now() + kBound;
    HWND box = nullptr;
    while (!(box = FindWindowW(L"#32770", wide.c_str())) && Clock::now() < deadline) {
      auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
      ctx.wait();
    }
    return box;
  }
  // A box still up after a failed check is answered, so the thread ends.
  ~Question() {
    if (HWND box = FindWindowW(L"#32770", toWide(title).value().c_str())) PostMessageW(box, WM_COMMAND, IDNO, 0);
  }
  std::string title;
  Slot<bool> answer;
  std::jthread thread;
};

TEST(Confirm, DismissedBeforeAskingIsNoWithoutABox) {
  Event dismiss;
  dismiss.fire();
  EXPECT_FALSE(Confirm("Tessary test 1", "Stop Tessary?", &dismiss));
}

TEST(Confirm, DismissedWhileShownClosesTheBoxAsNo) {
  Event dismiss;
  Question q("Tessary test 2", &dismiss);
  HWND box = q.waitBox();
  ASSERT_NE(box, nullptr) << "the box never showed";
  dismiss.fire();
  EXPECT_EQ(q.waitAnswer(), std::optional<bool>(false));
  EXPECT_FALSE(IsWindow(box));
}

TEST(Confirm, DismissedWhileTheBoxIsMadeStillClosesIt) {
  Event dismiss;
  Question q("Tessary test 3", &dismiss, true);
  EXPECT_EQ(q.waitAnswer(), std::optional<bool>(false));
  EXPECT_TRUE(dismiss.fired());
}

TEST(Open, TextWithANulFailsBeforeTheCall) {
  EXPECT_TRUE(Open(std::string("C:\\a\0b", 6)).is(ErrInvalidArgument));
}

}  // namespace
}  // namespace tessary::platform
