// QueryStatus against windows of a test class: stand-ins in processes of
// their own (a guard without a window, a window that does not know the
// request, as an older supervisor's), and answering windows on a thread of
// this process that answer as the stop window does, with what a test
// chooses. That the real program answers is shown in app_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "app/stand_in.h"
#include "base/context.h"
#include "platform/window_windows.h"
#include "status_windows.h"

namespace tessary::app {
namespace {

using namespace std::chrono_literals;
using testagent::StandIn;

constexpr wchar_t kClass[] = L"TessaryStatusTestWindow";

// A window of the test class on a thread of its own, made after `delay`,
// that answers status requests with answer(); or, when stuck, takes no
// messages at all until it is destroyed.
class Answerer final : platform::WindowHandler {
 public:
  Answerer(std::function<Expected<std::string>()> answer, Duration delay, bool stuck)
      : answer_(std::move(answer)) {
    thread_ = std::jthread([this, delay, stuck] {
      // The late window is the case under test, not a wait for anything.
      std::this_thread::sleep_for(delay);
      auto w = platform::CreateHiddenWindow(kClass, L"answerer", this);
      if (!w) return;
      made_.fire();
      if (stuck) {
        done_.waitUntil(TimePoint::max());
      } else {
        platform::PumpMessages(done_);
      }
    });
  }
  ~Answerer() { done_.fire(); }
  bool waitMade() const { return made_.waitUntil(Clock::now() + 20s); }

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
    if (msg == WM_COPYDATA) return AnswerStatusRequest(hwnd, wp, lp, answer_);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::function<Expected<std::string>()> answer_;
  Event made_, done_;
  std::jthread thread_;
};

// A window handler that handles nothing.
class Plain final : public platform::WindowHandler {
 public:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override { return DefWindowProcW(hwnd, msg, wp, lp); }
};

TEST(QueryStatus, AnswersOnlyWhatTheSupervisorSaidWithinItsBudget) {
  // Wine takes seconds over the first window of a console program such as
  // this test; the program itself is a windowed one. That time is no part
  // of the budget under test.
  Plain plain;
  ASSERT_TRUE(platform::CreateMessageWindow(L"TessaryStatusTestWarmUp", &plain));

  const std::string guard = "Local\\TessaryStatusTest-" + std::to_string(GetCurrentProcessId());
  const auto me = static_cast<std::int64_t>(GetCurrentProcessId());
  const std::string mine = "the supervisor (pid " + std::to_string(me) + ")";
  const Health connected = healthOf({.State = "running", .PID = 42, .Connected = true, .AgentVersion = "2.0"},
                                    "9.9.9", me, "C:\\T\\logs");
  const std::string connectedLine = encodeHealth(connected).value();
  auto says = [](std::string line) { return [line]() -> Expected<std::string> { return line; }; };

  struct Case {
    const char* name;
    bool guard;
    std::optional<std::vector<std::string>> standIn;
    std::function<Expected<std::string>()> answer;  // an answering window when set
    Duration delay;
    bool stuck;
    std::string state;
    std::string error;  // "$" stands for the stand-in's "the supervisor (pid N)"
    int exit;
    // The pid the answer names: none, this process's, or the stand-in's.
    enum class Pid { None, Mine, StandIns } pid = Pid::None;
    // Whose guard the stand-in holds (it makes no window).
    bool standInGuard = false;
  };
  using enum Case::Pid;
  const Case cases[] = {
      {"nothing runs", false, std::nullopt, nullptr, 0ms, false, "not running", "", 3},
      {"the guard without a window, whose holder is not found", true, std::nullopt, nullptr, 0ms, false,
       "not answering", "a supervisor holds the single-instance guard but has no window to ask after 1s", 4},
      // Found by its file name, the one of its name in the session.
      {"the guard without a window, held by another process", false, {{"--guard", guard}}, nullptr, 0ms, false,
       "not answering", "a supervisor holds the single-instance guard but has no window to ask after 1s", 4,
       StandIns, true},
      {"a window that does not know the request", false, {{"--window", "TessaryStatusTestWindow"}}, nullptr, 0ms,
       false, "not answering", "$ gave no answer (a version without -status?)", 4, StandIns},
      {"an answer", true, std::nullopt, says(connectedLine), 0ms, false, "running", "", 0},
      {"an answer from a window that comes late", true, std::nullopt, says(connectedLine), 300ms, false, "running", "",
       0},
      {"an answer for another process", true, std::nullopt,
       says(encodeHealth(healthOf({.State = "running"}, "9.9.9", me + 1, "C:\\T\\logs")).value()), 0ms, false,
       "not answering", mine + " answered for pid " + std::to_string(me + 1), 4, Mine},
      {"an answer that is no status", true, std::nullopt, says("{\"state\":\"running\",\"connected\":true}"), 0ms,
       false, "not answering", mine + ": status answer: no supervisor_pid or state", 4, Mine},
      {"a window that cannot make its answer", true, std::nullopt,
       []() -> Expected<std::string> { return fail(Error::make("no status")); }, 0ms, false, "not answering",
       mine + " gave no answer (a version without -status?)", 4, Mine},
      {"a window whose thread is stuck", true, std::nullopt, says(connectedLine), 0ms, true, "not answering",
       mine + " did not answer within 1s", 4, Mine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueHandle held;
    if (c.guard) {
      held.reset(CreateMutexW(nullptr, FALSE, std::wstring(guard.begin(), guard.end()).c_str()));
      ASSERT_TRUE(held);
    }
    std::optional<StandIn> standIn;
    std::string want = c.error;
    if (c.standIn) {
      standIn.emplace(*c.standIn);
      ASSERT_TRUE(standIn->out.waitFor(c.standInGuard ? "ready" : "window")) << standIn->out.text();
      if (auto at = want.find('$'); at != std::string::npos) {
        want.replace(at, 1, "the supervisor (pid " + std::to_string(standIn->pid()) + ")");
      }
    }
    std::optional<Answerer> answerer;
    if (c.answer) {
      answerer.emplace(c.answer, c.delay, c.stuck);
      if (c.delay == 0ms) {
        ASSERT_TRUE(answerer->waitMade());
      }
    }

    auto t0 = Clock::now();
    StatusQueryResult r = QueryStatus({.windowClass = kClass,
                                       .guardName = guard,
                                       .imageName = c.standInGuard ? L"stand-in.exe" : L"no-such-program.exe",
                                       .budget = 1s});
    auto took = Clock::now() - t0;
    std::optional<std::int64_t> pid;
    if (c.pid == Mine) pid = me;
    if (c.pid == StandIns) pid = standIn->pid();
    if (c.exit != 0) EXPECT_EQ(r.health.supervisorPid, pid);
    EXPECT_EQ(r.health.state, c.state);
    EXPECT_EQ(r.health.error.value_or(""), want);
    EXPECT_EQ(healthExitStatus(r.health), c.exit);
    if (c.exit == 0) {
      EXPECT_EQ(r.health, connected);
      EXPECT_EQ(r.line, connectedLine);
    } else {
      EXPECT_EQ(r.line, "");
    }
    // The budget, and some slack for the stuck window's last message.
    EXPECT_LT(took, 1s + 1s);
  }
}

}  // namespace
}  // namespace tessary::app
