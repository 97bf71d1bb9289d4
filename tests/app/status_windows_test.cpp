// QueryStatus against windows of a test class: stand-ins in processes of
// their own (a guard without a window, a window that does not know the
// request, as an older supervisor's, a window of another program, a guard
// held by another user's process), and answering windows on a thread of
// this process (which runs the program the asker expects, this test) that
// answer as the stop window does, with what a test chooses. That the real
// program answers, also under a flood of askers, is shown in app_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "app/stand_in.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/security.h"
#include "platform/security_windows.h"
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
    bool standInIsTheProgram;  // the asker expects the stand-in's program, not this test's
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
      {"nothing runs", false, std::nullopt, false, nullptr, 0ms, false, "not running", "", 3},
      {"the guard without a window, whose holder is not found", true, std::nullopt, false, nullptr, 0ms, false,
       "not answering", "a supervisor holds the single-instance guard but has no window to ask after 1s", 4},
      // Found by its file name, the one of its name in the session.
      {"the guard without a window, held by another process", false, {{"--guard", "@"}}, false, nullptr, 0ms, false,
       "not answering", "a supervisor holds the single-instance guard but has no window to ask after 1s", 4,
       StandIns, true},
      {"a window that does not know the request", false, {{"--window", "TessaryStatusTestWindow"}}, true, nullptr,
       0ms, false, "not answering", "$ gave no answer (a version without -status?)", 4, StandIns},
      // Any program can make a window of the class: one that is not this
      // program is not asked, and its process is named.
      {"a window of another program", true, {{"--window", "TessaryStatusTestWindow"}}, false, nullptr, 0ms, false,
       "not answering",
       "a supervisor holds the single-instance guard but has no window to ask after 1s; passed over the window of "
       "pid #, which runs ",
       4},
      {"a window of another program, and no guard", false, {{"--window", "TessaryStatusTestWindow"}}, false, nullptr,
       0ms, false, "not running", "", 3},
      // The name taken by another user's process: no supervisor of ours
      // runs, and none is waited for.
      {"a guard held by another user's process", false, {{"--foreign-guard", "@"}}, false, nullptr, 0ms, false,
       "not running", "the single-instance guard is held by another user's process", 3},
      {"an answer", true, std::nullopt, false, says(connectedLine), 0ms, false, "running", "", 0},
      {"an answer from a window that comes late", true, std::nullopt, false, says(connectedLine), 300ms, false,
       "running", "", 0},
      // What is printed is the asker's own encoding of what it understood.
      {"an answer in another spelling", true, std::nullopt, false,
       says(" {\"x-extra\": [1, 2], \"STATE\": \"stopped\", " + connectedLine.substr(1)), 0ms, false, "running", "",
       0},
      {"an answer for another process", true, std::nullopt, false,
       says(encodeHealth(healthOf({.State = "running"}, "9.9.9", me + 1, "C:\\T\\logs")).value()), 0ms, false,
       "not answering", mine + " answered for pid " + std::to_string(me + 1), 4, Mine},
      {"an answer that is no status", true, std::nullopt, false, says("{\"state\":\"running\",\"connected\":true}"),
       0ms, false, "not answering", mine + ": status answer: no supervisor_pid or state", 4, Mine},
      {"a window that cannot make its answer", true, std::nullopt, false,
       []() -> Expected<std::string> { return fail(Error::make("no status")); }, 0ms, false, "not answering",
       mine + " gave no answer (a version without -status?)", 4, Mine},
      {"a window whose thread is stuck", true, std::nullopt, false, says(connectedLine), 0ms, true, "not answering",
       mine + " did not answer within 1s", 4, Mine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::InstanceGuard> held;
    if (c.guard) {
      auto g = platform::SingleInstance(guard);
      ASSERT_TRUE(g) << g.error().text();
      held.emplace(std::move(*g));
    }
    std::optional<StandIn> standIn;
    std::string want = c.error;
    if (c.standIn) {
      std::vector<std::string> args = *c.standIn;
      for (std::string& a : args) {
        if (a == "@") a = guard;
      }
      standIn.emplace(args);
      bool window = std::find(args.begin(), args.end(), "--window") != args.end();
      ASSERT_TRUE(standIn->out.waitFor(window ? "window" : "ready")) << standIn->out.text();
      if (auto at = want.find('$'); at != std::string::npos) {
        want.replace(at, 1, "the supervisor (pid " + std::to_string(standIn->pid()) + ")");
      }
      if (auto at = want.find('#'); at != std::string::npos) want.replace(at, 1, std::to_string(standIn->pid()));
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
                                       .image = c.standInIsTheProgram ? testagent::windowsPath(TESSARY_STAND_IN) : "",
                                       .imageName = c.standInGuard ? L"stand-in.exe" : L"no-such-program.exe",
                                       .budget = 1s});
    auto took = Clock::now() - t0;
    std::optional<std::int64_t> pid;
    if (c.pid == Mine) pid = me;
    if (c.pid == StandIns) pid = standIn->pid();
    if (c.exit != 0) EXPECT_EQ(r.health.supervisorPid, pid);
    EXPECT_EQ(r.health.state, c.state);
    // The program a passed-over window runs is named at the end.
    std::string error = r.health.error.value_or("");
    if (want.ends_with(", which runs ")) {
      EXPECT_EQ(error.substr(0, want.size()), want);
      EXPECT_TRUE(error.ends_with("stand-in.exe")) << error;
    } else {
      EXPECT_EQ(error, want);
    }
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


// The supervisor's side on its own: it writes its line only into a
// section of plain memory owned by its own user, and sends nothing back.
// Wine lets a process name any owner: a section owned by the system
// account stands for another user's.
TEST(AnswerStatusRequest, WritesOnlyIntoPlainMemoryOfThisUser) {
  const std::string sid = platform::currentUserSID().value();
  testagent::TempDir dir;
  const std::string backingPath = dir.file("section.bin");
  struct Case {
    const char* name;
    std::string sddl;  // empty: no section at all
    bool backedByFile;
    bool answered;
  };
  const Case cases[] = {
      {"this user's section", platform::ownedOwnerOnlyDescriptor(sid), false, true},
      {"another owner's section", "O:SYD:P(A;;GA;;;WD)", false, false},
      {"this user's view of a file", platform::ownedOwnerOnlyDescriptor(sid), true, false},
      {"no section", "", false, false},
  };
  auto says = []() -> Expected<std::string> { return std::string("{\"the\":\"line\"}"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> request{};
    randomBytes(request);
    const std::wstring name = toWide("Local\\TessarySupervisorStatus-" + hexLower(std::span(request).subspan(16))).value();
    platform::UniqueHandle section;
    platform::UniqueFile backing;
    if (!c.sddl.empty()) {
      auto sd = platform::securityFromSddl(c.sddl);
      ASSERT_TRUE(sd) << sd.error().text();
      SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
      HANDLE over = INVALID_HANDLE_VALUE;
      if (c.backedByFile) {
        backing.reset(CreateFileW(toWide(backingPath).value().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(backing);
        over = backing.get();
      }
      section.reset(CreateFileMappingW(over, &sa, PAGE_READWRITE, 0, 64 * 1024, name.c_str()));
      ASSERT_TRUE(section);
    }
    COPYDATASTRUCT cds{0x54535132, static_cast<DWORD>(request.size()), request.data()};
    EXPECT_EQ(AnswerStatusRequest(nullptr, 0, reinterpret_cast<LPARAM>(&cds), says), c.answered ? TRUE : FALSE);
    if (!section) continue;
    void* view = MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 64);
    ASSERT_NE(view, nullptr);
    const auto* in = static_cast<const std::uint8_t*>(view);
    const bool hasNonce = std::memcmp(in, request.data(), 16) == 0;
    EXPECT_EQ(hasNonce, c.answered);
    if (c.answered) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(in + 20), in[16]), "{\"the\":\"line\"}");
    }
    UnmapViewOfFile(view);
    section.reset();
    backing.reset();
  }
}

}  // namespace
}  // namespace tessary::app
