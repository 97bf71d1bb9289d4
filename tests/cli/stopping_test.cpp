// Where the stop requests meet: the quit for every one, and the agent's
// stop cut to the deadline of a session's end, also one that came while
// the supervisor was still being made.
#include "stopping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tessary::app {
namespace {

TEST(Stopping, EveryRequestQuitsAndTheEarliestDeadlineCounts) {
  int quits = 0;
  Stopping s([&] { ++quits; });
  std::vector<std::string> logged;
  s.setLog([&](const std::string& line) { logged.push_back(line); });
  std::vector<TimePoint> agent;
  s.setAgentStop([&](TimePoint t) { agent.push_back(t); });
  EXPECT_EQ(s.deadline(), TimePoint::max());
  s.request("Quit in the tray menu");
  auto t0 = Clock::now();
  s.requestForSessionEnd("the Windows session is ending", t0);
  s.requestForSessionEnd("the Windows session is ending", t0 + 1s);  // later: changes nothing
  EXPECT_EQ(quits, 3);
  EXPECT_EQ(s.deadline(), t0 + kSessionEndBudget);
  EXPECT_EQ(agent, (std::vector<TimePoint>{t0 + kSessionEndAgent}));
  EXPECT_EQ(logged, (std::vector<std::string>{"stopping: Quit in the tray menu"}));
}

// The end of the session may come after the stop requests are wired and
// before the supervisor exists: its deadline is applied once it does.
TEST(Stopping, ADeadlineGivenDuringStartUpReachesTheSupervisor) {
  Stopping s([] {});
  auto t0 = Clock::now();
  s.requestForSessionEnd("the Windows session is ending", t0);
  std::vector<TimePoint> agent;
  s.setAgentStop([&](TimePoint t) { agent.push_back(t); });
  EXPECT_EQ(agent, (std::vector<TimePoint>{t0 + kSessionEndAgent}));
}

// The agent's stop and the quit are called without the lock: what they do
// may ask Stopping again (the supervisor's stop is heard by whoever waits
// for the deadline).
TEST(Stopping, TheAgentsStopAndTheQuitRunOutsideTheLock) {
  Event finished;
  std::jthread run([&] {
    std::shared_ptr<Stopping> s;
    std::vector<TimePoint> seen;
    s = std::make_shared<Stopping>([&] { seen.push_back(s->deadline()); });
    s->setAgentStop([&](TimePoint) { seen.push_back(s->deadline()); });
    auto t0 = Clock::now();
    s->requestForSessionEnd("the Windows session is ending", t0);
    EXPECT_EQ(seen, (std::vector<TimePoint>{t0 + kSessionEndBudget, t0 + kSessionEndBudget}));
    finished.fire();
  });
  if (!finished.waitUntil(Clock::now() + 10s)) {
    // The request cannot be joined; a test run that hangs here would say
    // nothing.
    std::fprintf(stderr, "a stop request held its own lock while it called out\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace
}  // namespace tessary::app
