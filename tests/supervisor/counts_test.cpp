// What the supervisor counts for -status: launches, crashes, hangs,
// restarts, prints and their failures, pings; and the warning about an
// agent that runs without connecting.
#include <gtest/gtest.h>

#include "supervisor/link_fixture.h"

namespace tessary::supervisor {
namespace {

constexpr const char* kReceipt = R"({"printer":"Receipt","data":"aGk="})";

// Waits until the n-th launch's agent runs: its launch has been counted.
bool waitRunning(Fixture& f, std::size_t n) {
  const std::int64_t pid = f.launcher.waitStarted(n)->pid();
  return f.statuses.waitFor([&](const Status& s) { return s.State == "running" && s.PID == pid; });
}

TEST(Counts, FollowPrintsARestartACrashAndAHang) {
  LinkFixture f;
  f.cfg.PingEvery = 2ms;
  f.start();
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  auto a1 = f.admitted(1);
  a1->script("shutdown", {Answer::Run}, [&] { f.exits(1); });
  // The second ping is sent once the first has been answered and counted.
  ASSERT_TRUE(a1->waitFor("ping", 2));
  Counts c = f.sup->currentCounts();
  EXPECT_EQ(c.launches, 1);
  ASSERT_TRUE(c.agentSince && c.lastPing);
  EXPECT_LE(c.since, *c.agentSince);
  EXPECT_LE(*c.agentSince, *c.lastPing);
  EXPECT_EQ(c.missedPings, 0);

  // Two prints: one done, one failed (the count comes before the answer).
  EXPECT_EQ(a1->call("printer.print", kReceipt), "{}");
  f.printing.printError = Error::make("paper out");
  EXPECT_EQ(a1->call("printer.system_print", R"({"printer":"Receipt","file":"C:\\a.pdf"})"),
            "error internal: system_print failed: paper out");
  c = f.sup->currentCounts();
  EXPECT_EQ(c.prints, 1);
  EXPECT_EQ(c.printFailures, 1);
  EXPECT_EQ(c.lastPrintError, "system_print failed: paper out");
  EXPECT_TRUE(c.lastPrintErrorAt);
  // A request that is no print is not counted as one.
  EXPECT_EQ(a1->call("printer.discover").rfind("[", 0), 0u);
  EXPECT_EQ(f.sup->currentCounts().prints, 1);

  // A restart asked for: counted as such, not as a crash.
  f.sup->Restart();
  ASSERT_TRUE(waitRunning(f, 2));
  c = f.sup->currentCounts();
  EXPECT_EQ(c.restarts, 1);
  EXPECT_EQ(c.crashes, 0);

  // An agent that ends by itself is a crash, whatever its code.
  f.exits(2, 3);
  ASSERT_TRUE(waitRunning(f, 3));
  c = f.sup->currentCounts();
  EXPECT_EQ(c.crashes, 1);
  EXPECT_EQ(c.launches, 3);

  // One that stops answering is a hang, not a crash.
  auto a3 = f.connect();
  EXPECT_EQ(a3->hello(f.token(3)).rfind("{\"protocol\":1,", 0), 0u);
  a3->script("ping", {Answer::Fail});
  ASSERT_TRUE(f.logOut.waitFor("agent seems hung; killing it"));
  f.stop();
  c = f.sup->currentCounts();
  EXPECT_EQ(c.hangs, 1);
  EXPECT_EQ(c.crashes, 1);
  EXPECT_EQ(c.restarts, 1);
  EXPECT_EQ(c.prints, 1);
  EXPECT_FALSE(c.agentSince);  // none runs after the stop
}

TEST(Counts, MissedPingsAreThoseInARowNow) {
  LinkFixture f;
  f.cfg.PingEvery = 2ms;
  f.cfg.PingMisses = 1000;
  f.startRunning();
  auto a = f.admitted();
  a->script("ping", {Answer::Fail, Answer::Fail, Answer::Ok});
  ASSERT_TRUE(f.logOut.waitFor("agent didn't answer ping 2/1000"));
  // The pings after them are answered, and clear them: once a second one
  // has been sent, the first has been counted.
  const int seen = a->answered("ping");
  ASSERT_TRUE(a->waitFor("ping", seen + 2));
  Counts c = f.sup->currentCounts();
  EXPECT_EQ(c.missedPings, 0);
  EXPECT_TRUE(c.lastPing);
  a->script("ping", {Answer::Fail});
  ASSERT_TRUE(f.logOut.waitFor("agent didn't answer ping 2/1000", 2));
  EXPECT_GE(f.sup->currentCounts().missedPings, 2);
}

TEST(ConnectWarning, AnAgentThatNeverConnectsIsWarnedAboutOncePerRunAndNotKilled) {
  LinkFixture f;
  f.cfg.ConnectWarning = 20ms;
  f.cfg.PingEvery = 1ms;
  f.startRunning();
  ASSERT_TRUE(f.logOut.waitFor("warning: the agent has not connected within 20ms"));
  // Connected late, it is pinged for longer than the warning's time again,
  // without a second warning, and it was never stopped.
  auto a = f.admitted();
  const TimePoint until = Clock::now() + 100ms;
  for (int n = 1; Clock::now() < until; ++n) ASSERT_TRUE(a->waitFor("ping", n));
  EXPECT_EQ(f.logOut.countPrefix("warning: the agent has not connected"), 1);
  EXPECT_EQ(f.launcher.waitStarted(1)->treeKilled, 0);
  EXPECT_EQ(f.sup->currentCounts().launches, 1);
  // The next run has a warning of its own.
  f.exits(1, 1);
  f.launcher.waitStarted(2);
  ASSERT_TRUE(f.logOut.waitFor("warning: the agent has not connected within 20ms", 2));
}

TEST(ConnectWarning, AnAgentThatConnectsInTimeIsNotWarnedAbout) {
  LinkFixture f;
  f.cfg.ConnectWarning = 300ms;
  f.cfg.PingEvery = 1ms;
  f.startRunning();
  auto a = f.admitted();
  const TimePoint until = Clock::now() + 400ms;
  for (int n = 1; Clock::now() < until; ++n) ASSERT_TRUE(a->waitFor("ping", n));
  EXPECT_EQ(f.logOut.countPrefix("warning: the agent has not connected"), 0);
}

TEST(ConnectWarning, WithoutThePipeThereIsNothingToConnectTo) {
  Fixture f;
  f.cfg.ConnectWarning = 1ms;
  f.cfg.StableAfter = 1ms;
  f.start();
  // Three runs that last longer than the warning's time.
  for (std::size_t i = 1; i <= 3; ++i) {
    auto p = f.launcher.waitStarted(i);
    ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
    const TimePoint until = Clock::now() + 5ms;
    while (Clock::now() < until) std::this_thread::yield();
    p->exit(0);
  }
  f.launcher.waitStarted(4);
  EXPECT_EQ(f.logOut.countPrefix("warning: the agent has not connected"), 0);
}

TEST(Supervisor, NewDefaultsToAWarningAfterTwoMinutes) {
  Config cfg{"a", {}, "", nullptr, nullptr};
  EXPECT_EQ(cfg.ConnectWarning, 120s);
}

}  // namespace
}  // namespace tessary::supervisor
