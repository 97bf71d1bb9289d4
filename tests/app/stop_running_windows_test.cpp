// StopRunning against stand-ins (stand-in.exe) in processes of their own:
// a guard of a test name and a stop window of a test class, which end on
// WM_CLOSE or not, come late or not at all. So the bounds, the forced end
// and the guard without a window are shown in a second or two; that a real
// supervisor stops in order is shown with the program in app_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/stand_in.h"
#include "base/context.h"
#include "stop_running_windows.h"

namespace tessary::app {
namespace {

using namespace std::chrono_literals;
using testagent::StandIn;

constexpr wchar_t kClass[] = L"TessaryStopRunningTestWindow";

TEST(StopRunning, AsksThenEndsWhatDoesNotStopAndKeepsItsBounds) {
  const std::string guard = "Local\\TessaryStopRunningTest-" + std::to_string(GetCurrentProcessId());
  const std::string cls = "TessaryStopRunningTestWindow";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> standIn;  // none: nothing runs
    const wchar_t* imageName;
    int status;
    std::string message;  // "$" stands for "the supervisor (pid N)"; "#" for N
    std::optional<std::int64_t> standInExit;  // none: it keeps running
    bool standInIsTheProgram = true;           // false: the stopper expects another program
  };
  const Case cases[] = {
      {"nothing runs", std::nullopt, L"stand-in.exe", 0, "no supervisor is running in this session", std::nullopt},
      {"a window that ends when asked", {{"--guard", guard, "--window", cls}}, L"stand-in.exe", 0, "$ has stopped",
       0},
      {"a window that does not end", {{"--guard", guard, "--window", cls, "--on-close", "ignore"}}, L"stand-in.exe", 0,
       "$ did not stop within 500ms; ended it", 1},
      {"a window without the guard is still asked", {{"--window", cls, "--on-close", "ignore"}}, L"stand-in.exe", 0,
       "$ did not stop within 500ms; ended it", 1},
      {"the window comes late", {{"--guard", guard, "--window", cls, "--after", "300"}}, L"stand-in.exe", 0,
       "$ has stopped", 0},
      // Any program can make a window of the class; one that is not this
      // program (nor of its name) is not asked.
      {"a window of another program", {{"--window", cls}}, L"tessary-supervisor.exe", 0,
       "no supervisor is running in this session", std::nullopt, false},
      {"the guard without a window", {{"--guard", guard}}, L"stand-in.exe", 0,
       "a supervisor holds the single-instance guard but has no stop window after 1.5s; ended pid #", 1},
      // Only processes of the program's name are ended.
      {"the guard without a window, in a process of another name", {{"--guard", guard}}, L"tessary-supervisor.exe", 1,
       "a supervisor holds the single-instance guard but has no stop window after 1.5s, and no "
       "tessary-supervisor.exe of this session was found",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StandIn> standIn;
    std::string want = c.message;
    if (c.standIn) {
      standIn.emplace(*c.standIn);
      ASSERT_FALSE(standIn->startError) << standIn->startError.text();
      ASSERT_TRUE(standIn->out.waitFor("ready")) << standIn->out.text();
      // A window meant to be there from the start is waited for.
      bool late = std::find(c.standIn->begin(), c.standIn->end(), "--after") != c.standIn->end();
      if (!late && std::find(c.standIn->begin(), c.standIn->end(), "--window") != c.standIn->end()) {
        ASSERT_TRUE(standIn->out.waitFor("window")) << standIn->out.text();
      }
      const std::string pid = std::to_string(standIn->pid());
      if (auto at = want.find('$'); at != std::string::npos) want.replace(at, 1, "the supervisor (pid " + pid + ")");
      if (auto at = want.find('#'); at != std::string::npos) want.replace(at, 1, pid);
    }

    auto t0 = Clock::now();
    // The program asked is the stand-in's, or, for a window of another
    // program, the test agent's.
    const std::string image = testagent::windowsPath(c.standInIsTheProgram ? TESSARY_STAND_IN : TESSARY_TEST_AGENT);
    StopRunningResult r = StopRunning({.windowClass = kClass,
                                       .guardName = guard,
                                       .imageName = c.imageName,
                                       .image = image,
                                       .windowWait = 1500ms,
                                       .stopWait = 500ms,
                                       .endWait = 5s});
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.message, want);
    // Within its bounds: the window's wait, the stop's and a forced end,
    // and some slack.
    EXPECT_LT(took, 1500ms + 500ms + 5s + 1s);
    if (standIn) {
      if (c.standInExit) {
        EXPECT_EQ(standIn->exitWithin(5s), *c.standInExit);
      } else {
        EXPECT_EQ(standIn->exitWithin(0ms), std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::app
