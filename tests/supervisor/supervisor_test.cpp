/*
 * Checks the backoff, the exit texts and the default settings directly, then runs the whole
 * supervisor against a fake launcher. Fixture ties together the config, the launcher, the recorded
 * log lines and statuses, and the thread on which Run works. A test first scripts how launches end
 * and adjusts the config, then starts the loop, waits for a status or log line, and acts on the
 * agent or the supervisor. What was recorded is mostly compared after the loop has stopped, so
 * that the sequence is complete. The fake numbers its agents from 1000, which is how a test
 * recognises a particular run.
 */
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/reactor.h"
#include "base/text.h"
#include "supervisor/harness.h"

namespace tessary::supervisor {
namespace {

// Next() returns the current delay and prepares the doubled one, cut to Max: after 32s comes 60s,
// not 64s, and it stays there. Reset() makes the following call return Min again.
TEST(Backoff, DoublesUpToMaxAndResets) {
  Backoff b;
  b.Min = 1s;
  b.Max = 60s;
  std::vector<Duration> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.Next());
  std::vector<Duration> want{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(got, want);
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
}

// Codes up to 2147483647 are written in decimal and larger ones in hex, the form in which Windows
// status codes are usually looked up. An error is mentioned only with code 0, and a result without
// a known exit code reads as -1.
TEST(DescribeExit, Texts) {
  const Error writeErr = Error::make("disk full");
  struct Case {
    WaitResult w;
    const char* want;
  } cases[] = {
      {{true, 0, {}}, "exited with code 0"},
      {{true, 1, {}}, "exited with code 1"},
      {{true, 2147483647u, {}}, "exited with code 2147483647"},
      {{true, 0x80000000u, {}}, "exited with code 0x80000000"},
      {{true, 0xC0000005u, {}}, "exited with code 0xC0000005"},
      // The exit code wins over trouble with the output.
      {{true, 3, writeErr}, "exited with code 3"},
      {{true, 0, writeErr}, "ended (disk full)"},
      {{true, 0, platform::ErrWaitDelay}, "ended (output still held open after the exit)"},
      {{false, 0, {}}, "exited with code -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeExit(c.w).text(), c.want);
  // The description keeps the original error underneath its text, so a caller can still test for
  // the cause with is().
  EXPECT_TRUE(describeExit({true, 0, writeErr}).is(writeErr));
}

// Pins each default, so that changing one is a deliberate step: the timeouts add up to how long a
// stop can take, and the tests of the state machine count with these same values.
TEST(Supervisor, NewSetsDefaults) {
  Config s("a.exe", {}, "", nullptr, nullptr);
  EXPECT_EQ(s.Backoff.Min, 1s);
  EXPECT_EQ(s.Backoff.Max, 60s);
  EXPECT_EQ(s.StableAfter, 300s);
  EXPECT_EQ(s.PingEvery, 30s);
  EXPECT_EQ(s.PingTimeout, 10s);
  EXPECT_EQ(s.PingMisses, 3);
  EXPECT_EQ(s.ShutdownGrace, 15s);
  // What an agent relies on, and what bounds the stop.
  EXPECT_EQ(s.ShutdownCallTimeout, 5s);
  EXPECT_EQ(s.HelloDeadline, 5s);
  EXPECT_EQ(s.RefusalClose, 100ms);
  EXPECT_EQ(s.WaitDelay, 2s);
  EXPECT_EQ(s.KillWait, 5s);
  EXPECT_EQ(s.KillReserve, 500ms);
  EXPECT_EQ(s.AcceptRetry, 1s);
  EXPECT_EQ(s.ReadAfterExit, 1s);
  EXPECT_EQ(s.ReplyTimeout, 10s);
  EXPECT_EQ(s.RefusalLogEvery, 60s);
  EXPECT_EQ(s.HelloLineLimit, 64u * 1024);
  EXPECT_EQ(s.StrangerLimit, 8u);
  EXPECT_EQ(s.CallsPerPrinter, 4u);
  // Unset differs from an empty list, which would be an explicitly empty environment.
  EXPECT_FALSE(s.Env.has_value());
  EXPECT_TRUE(s.PipePath.empty());
  testing::FakeLauncher launcher;
  // A supervisor that was built but not run reports a default Status, not "stopped" or "starting".
  EXPECT_EQ(Supervisor(s, launcher).currentStatus(), Status{});
}

TEST(Supervisor, AgentThatKeepsExitingBacksOff) {
  Fixture f;
  // Six launches in a row end with code 1 as soon as they are resumed, enough to pass the point
  // where the delay stops growing.
  f.launcher.script(std::vector<FakeLauncher::Launch>(6, FakeLauncher::Launch{.endOnResume = WaitResult{true, 1, {}}}));
  f.start();
  ASSERT_TRUE(f.logOut.waitFor("agent exited with code 1", 6));
  f.stop();
  std::vector<std::string> delays;
  for (const auto& l : f.logOut.lines()) {
    auto at = l.find("; restarting in ");
    // rfind with position 0 tests for a prefix. The length of the run in the middle varies with
    // the real clock, so the line is matched by its start and the delay cut out behind the 16
    // characters of "; restarting in ".
    if (l.rfind("agent exited with code 1 after ", 0) == 0 && at != std::string::npos)
      delays.push_back(l.substr(at + 16));
  }
  ASSERT_GE(delays.size(), 6u);
  // Drops whatever was logged after the sixth exit, since how far the loop gets before the stop
  // depends on timing.
  delays.resize(6);
  EXPECT_EQ(delays, (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "8ms", "8ms"}));
}

TEST(Supervisor, StatusSequenceOfRuns) {
  Fixture f;
  // Only the first launch is scripted to end, with code 4. The second stays up until the stop,
  // which gives a fixed sequence of statuses.
  f.launcher.script({{.endOnResume = WaitResult{true, 4, {}}}});
  f.start();
  auto second = f.launcher.waitStarted(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running" && s.PID == 1001; }));
  f.stop();

  auto all = f.statuses.all();
  std::vector<std::string> states;
  for (const auto& s : all) states.push_back(s.State);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running", "restarting", "starting", "running", "stopping",
                                              "stopped"}));
  EXPECT_EQ(all[1].PID, 1000);
  // No process exists between runs, so the pid of the ended one must not linger in the status.
  EXPECT_EQ(all[2].PID, 0);
  EXPECT_EQ(all[2].LastExit, "exited with code 4");
  ASSERT_TRUE(all[2].RestartAt.has_value());
  // The previous run's result stays visible while the next one starts.
  EXPECT_EQ(all[3].LastExit, "exited with code 4");
  EXPECT_EQ(all[3].RestartAt, all[2].RestartAt);
  Status stopped;
  stopped.State = "stopped";
  stopped.LastExit = "exited with code 4";
  // Compares the whole status, so a pid or a RestartAt left over from an earlier state would fail
  // here as well.
  EXPECT_EQ(all.back(), stopped);
  // Stopping without a session kills the agent through its tree at once.
  EXPECT_EQ(second->treeKilled, 2);  // the stop, then the end-of-run sweep
  EXPECT_EQ(second->treeClosed, 1);
}

TEST(Supervisor, LaunchDescribesAgentAndEnvironment) {
  Fixture f;
  f.cfg.PipePath = "\\\\.\\pipe\\tessary-0123";
  f.start();
  auto p1 = f.launcher.waitStarted(1);
  ASSERT_TRUE(p1);
  ASSERT_TRUE(f.logOut.waitFor("agent started"));
  // Ends the first run only to get a second launch, whose token can then be compared with the
  // first.
  p1->exit(0);
  auto p2 = f.launcher.waitStarted(2);
  ASSERT_TRUE(p2);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running" && s.PID == 1001; }));
  // Read while the second run is still going, because the stop clears it.
  const std::string current = f.sup->currentToken();
  f.stop();

  EXPECT_EQ(f.logOut.countPrefix("agent started (pid 1000): C:\\till\\tessary.exe serve --port 8080"), 1);
  EXPECT_EQ(p1->launch.path, "C:\\till\\tessary.exe");
  EXPECT_EQ(p1->launch.args, (std::vector<std::string>{"serve", "--port", "8080"}));
  EXPECT_EQ(p1->launch.dir, "C:\\till");
  EXPECT_EQ(p1->launch.waitDelay, 2s);
  // The variables for the pipe come last, at 2 and 3. The exact size also shows that nothing else
  // was added, and it protects the indexing below.
  ASSERT_EQ(p1->launch.env.size(), 4u);
  EXPECT_EQ(p1->launch.env[0], "PATH=C:\\Windows");
  EXPECT_EQ(p1->launch.env[2], "TESSARY_PIPE=\\\\.\\pipe\\tessary-0123");
  const std::string tokenVar = "TESSARY_PIPE_TOKEN=";
  // Has to hold before the prefix is cut off, or the remainder would not be the token.
  ASSERT_EQ(p1->launch.env[3].rfind(tokenVar, 0), 0u);
  std::string token1 = p1->launch.env[3].substr(tokenVar.size());
  std::string token2 = p2->launch.env[3].substr(tokenVar.size());
  // 64 lowercase hex digits, which is the text form of 32 bytes.
  EXPECT_EQ(token1.size(), 64u);
  EXPECT_EQ(token1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token1, token2);  // every launch gets a new token
  EXPECT_EQ(current, token2);
  EXPECT_EQ(f.sup->currentToken(), "");  // and it is forgotten when its run ends
}

TEST(Supervisor, WithoutPipeTheAgentGetsNoPipeVariables) {
  Fixture f;
  f.cfg.Env = std::vector<std::string>{"ONLY=this"};
  f.start();
  auto p = f.launcher.waitStarted(1);
  ASSERT_TRUE(p);
  f.stop();
  // With no PipePath set, the configured environment reaches the agent unchanged: one entry in,
  // one entry out.
  EXPECT_EQ(p->launch.env, (std::vector<std::string>{"ONLY=this"}));
}

TEST(Supervisor, FailedLaunchIsRetriedWithBackoff) {
  Fixture f;
  TimePoint fixed{};
  // Freezing the measured time makes the log lines exact, so they can be compared as a whole,
  // unlike in the tests that use the real clock.
  f.cfg.Now = [&] { return fixed; };  // every run lasts 0s
  const Error missing = Error::make("file does not exist");
  // The fourth launch is the first one not scripted to fail, so the delays of 1ms, 2ms and 4ms
  // come before it.
  f.launcher.script({{.startError = missing}, {.startError = missing}, {.startError = missing}});
  f.start();
  ASSERT_TRUE(f.launcher.waitStarted(1));
  f.stop();
  auto lines = f.logOut.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "agent failed to start (file does not exist) after 0s; restarting in 1ms");
  EXPECT_EQ(lines[1], "agent failed to start (file does not exist) after 0s; restarting in 2ms");
  EXPECT_EQ(lines[2], "agent failed to start (file does not exist) after 0s; restarting in 4ms");
  auto st = f.statuses.all();
  EXPECT_EQ(st[0].State, "starting");
  EXPECT_EQ(st[1].State, "restarting");  // straight from starting
}

// Here the limit is checked through the whole loop. After three runs of no length the next delay
// is 8ms; a fourth run of exactly 5min brings it back to 1ms, and one shorter by 1ms does not.
TEST(Supervisor, StableRunResetsBackoffExactlyAtStableAfter) {
  struct Case {
    Duration ran;
    const char* wantDelay;
  } cases[] = {{5min, "1ms"}, {5min - 1ms, "8ms"}};
  for (const auto& c : cases) {
    Fixture f;
    // Atomic because the test thread moves the clock while the loop's thread reads it. It holds
    // ticks of Duration, the same unit as c.ran.count().
    std::atomic<std::int64_t> clock{0};
    f.cfg.Now = [&] { return TimePoint(Duration(clock.load())); };
    // Three quick failures push the delay to 8ms; the fourth run lasts c.ran.
    f.launcher.script({{.endOnResume = WaitResult{true, 1, {}}},
                       {.endOnResume = WaitResult{true, 1, {}}},
                       {.endOnResume = WaitResult{true, 1, {}}}});
    f.start();
    auto p4 = f.launcher.waitStarted(4);
    ASSERT_TRUE(p4);
    // The clock may move only once the fourth run is known to be under way. Moved earlier, the
    // time could fall before the start of the run and not count towards its length.
    ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running" && s.PID == 1003; }));
    clock += c.ran.count();
    p4->exit(2);
    ASSERT_TRUE(f.logOut.waitFor("agent exited with code 2"));
    f.stop();
    int seen = 0;
    for (const auto& l : f.logOut.lines()) {
      if (l.rfind("agent exited with code 2 after ", 0) != 0) continue;
      ++seen;
      EXPECT_EQ(l, "agent exited with code 2 after " + formatDuration(c.ran) + "; restarting in " + c.wantDelay);
    }
    // Without this count the comparison in the loop would also pass if no such line had been
    // logged.
    EXPECT_EQ(seen, 1);
  }
}

TEST(Supervisor, RestartRequestStopsAgentAndRelaunchesAtOnce) {
  Fixture f;
  f.start();
  auto p1 = f.launcher.waitStarted(1);
  ASSERT_TRUE(p1);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  // There is no session in this test, so the agent can't be asked and is killed at once.
  f.sup->Restart();
  ASSERT_TRUE(f.launcher.waitStarted(2));
  ASSERT_TRUE(f.logOut.waitFor("agent was restarted on request"));
  f.stop();
  auto lines = f.logOut.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "restart requested");
  EXPECT_EQ(lines[2].rfind("agent was restarted on request after ", 0), 0u);
  // A requested restart skips the delay altogether; an ordinary exit would show at least the 1ms
  // of the first backoff step.
  EXPECT_NE(lines[2].find("; restarting in 0s"), std::string::npos) << lines[2];
  // One kill carries out the restart, and the second is the sweep at the end of the run.
  EXPECT_EQ(p1->treeKilled, 2);
}

TEST(Supervisor, SeveralRequestsWhileRunningCauseOneRestart) {
  Fixture f;
  // Starts as true, so the test fails if the callback never reaches the second run.
  bool pendingWhenSecondRan = true;
  f.cfg.OnStatus = [&](const Status& s) {
    // Setting OnStatus here replaces the callback, so the status has to be recorded by hand for
    // waitFor and the checks to see it.
    f.statuses.add(s);
    if (s.State != "running") return;
    // Runs on the loop's task, before it looks at its events.
    if (s.PID == 1000) {
      // The three calls come before the loop can act on the first, and they leave a single pending
      // request. Were they queued one by one, the second run would begin with a request still
      // pending.
      f.sup->Restart();
      f.sup->Restart();
      f.sup->Restart();
    } else if (s.PID == 1001) {
      pendingWhenSecondRan = f.sup->restartPending();
    }
  };
  f.start();
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running" && s.PID == 1001; }));
  f.stop();
  EXPECT_FALSE(pendingWhenSecondRan);
  EXPECT_EQ(f.logOut.countPrefix("restart requested"), 1);
}

// A request made during the delay neither shortens it nor gets lost. The next agent is launched as
// planned and, once running, is restarted at once, so three launches are seen: the crash, the run
// that takes the request, and its successor.
TEST(Supervisor, RestartRequestedBetweenRunsStaysQueued) {
  Fixture f;
  f.cfg.Backoff.Min = 5ms;
  bool requested = false;
  f.cfg.OnStatus = [&](const Status& s) {
    f.statuses.add(s);
    // Asks only once: the requested restart shows "restarting" too and would otherwise request
    // another one each time round.
    if (s.State == "restarting" && !requested) {
      requested = true;
      f.sup->Restart();
    }
  };
  f.launcher.script({{.endOnResume = WaitResult{true, 3, {}}}});
  f.start();
  auto p3 = f.launcher.waitStarted(3);
  ASSERT_TRUE(p3);
  f.stop();
  auto lines = f.logOut.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("agent started (pid 1000)", 0), 0u);
  EXPECT_EQ(lines[1].rfind("agent exited with code 3 after ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("agent started (pid 1001)", 0), 0u);
  EXPECT_EQ(lines[3], "restart requested");
  EXPECT_NE(lines[4].find("; restarting in 0s"), std::string::npos) << lines[4];
}

TEST(Supervisor, CancelDuringDelayReturnsAtOnce) {
  Fixture f;
  f.cfg.Backoff.Min = 1h;
  f.cfg.Backoff.Max = 1h;
  f.launcher.script({{.endOnResume = WaitResult{true, 3, {}}}});
  f.start();
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "restarting"; }));
  f.stop();  // would hang for an hour if the delay ignored cancellation
  Status want;
  want.State = "stopped";
  want.LastExit = "exited with code 3";
  // The comparison covers RestartAt as well: the planned launch is withdrawn from the status when
  // the stop ends the delay.
  EXPECT_EQ(f.sup->currentStatus(), want);
  EXPECT_EQ(f.launcher.started(), 1u);
}

TEST(Supervisor, AlreadyCancelledContextStillLaunchesOnceAndStops) {
  Fixture f;
  // Cancels before Run has begun. The stop waits for the launch under way, so one agent is still
  // started and then killed.
  f.ctx.second();
  f.start();
  // Run has to return by itself here, as the cancellation has already been given.
  f.runner.join();
  ASSERT_EQ(f.launcher.started(), 1u);
  auto p = f.launcher.waitStarted(1);
  EXPECT_TRUE(p->ended());
  EXPECT_EQ(f.sup->currentStatus().State, "stopped");
  EXPECT_EQ(f.logOut.countPrefix("agent started"), 1);
  EXPECT_EQ(f.logOut.countPrefix("agent stopped"), 0);  // the stop is never logged as a run result
  // How it ended is: killed, as there was nobody to ask.
  EXPECT_EQ(f.logOut.countPrefix("agent ended when killed: it was not connected, so it could not be asked to shut down"), 1);
}

// If the agent can't be put into a job object, the supervisor warns and keeps running it. At the
// stop it ends the process itself, as there is no tree to kill, so treeKilled stays at 0 even
// after the end of the run.
TEST(Supervisor, UntrackedAgentIsTerminatedAlone) {
  Fixture f;
  f.launcher.script({{.trackError = Error::make("create job object: Access is denied.")}});
  f.start();
  auto p = f.launcher.waitStarted(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  f.stop();
  EXPECT_EQ(f.logOut.lines()[0],
            "warning: the agent's child processes won't be cleaned up: create job object: Access is denied.");
  EXPECT_EQ(p->terminated, 1);
  EXPECT_EQ(p->treeKilled, 0);
}

TEST(Supervisor, TreeIsSweptWhenAgentExitsByItself) {
  Fixture f;
  f.launcher.script({{.endOnResume = WaitResult{true, 0, {}}}});
  f.start();
  ASSERT_TRUE(f.launcher.waitStarted(2));
  f.stop();
  auto p1 = f.launcher.waitStarted(1);
  // One kill only, the sweep after the run: the agent had already left by itself, but child
  // processes could still be there.
  EXPECT_EQ(p1->treeKilled, 1);
  EXPECT_EQ(p1->treeClosed, 1);
  EXPECT_TRUE(p1->resumed);
}

// A drive of the loop from inside its own wait (as a window message's
// handler that may not return before the stop is done): it carries the
// stop through the reactor's timers and the agent's end, and has closed
// the run, status "stopped", before it returns, while Run itself returns
// only afterwards. One more drive asked from inside it, or one asked while
// Run is not under way, is refused at once.
TEST(Supervisor, ADriveFromInsideItsWaitCarriesTheStopToItsEnd) {
  Fixture f;
  f.sup = std::make_unique<Supervisor>(f.cfg, f.launcher);
  // Run has not been called yet, so there is no loop to drive, and the answer comes long before
  // the bound.
  EXPECT_FALSE(f.sup->RunUntilStopped(Clock::now() + kBound));
  std::atomic<bool> runReturned = false;
  // Started by hand instead of through start(), so that the moment Run returns can be observed.
  f.runner = std::jthread([&] {
    f.sup->Run(f.ctx.first);
    runReturned = true;
  });
  auto p = f.launcher.waitStarted(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  // Only a timer of the loop's own reactor ends it, so the drive must
  // serve the reactor to see the end.
  p->unkillable = true;
  Event driven;
  // Each flag starts at the value that would fail, so a callback that never ran can't pass the
  // checks.
  bool stopped = false, nestedRefused = false, returnedBefore = true;
  Status seen;
  // The posted function runs on the loop's own thread, inside its wait. While it is busy, only the
  // inner drive can move the stop forward.
  f.loop->post([&] {
    f.ctx.second();
    // Due 20ms after the cancellation, when the drive is already under way. It tries a nested
    // drive and then ends the agent.
    f.loop->at(Clock::now() + 20ms, [&] {
      nestedRefused = !f.sup->RunUntilStopped(Clock::now() + kBound);
      p->exit(9);
    });
    stopped = f.sup->RunUntilStopped(Clock::now() + kBound);
    seen = f.sup->currentStatus();
    // Run can't return before this function does, so a true value here would mean that the drive
    // had run outside the loop's wait.
    returnedBefore = runReturned;
    driven.fire();
  });
  ASSERT_TRUE(driven.waitUntil(Clock::now() + kBound));
  f.runner.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(nestedRefused);
  EXPECT_EQ(seen.State, "stopped");
  EXPECT_FALSE(returnedBefore);
  EXPECT_TRUE(runReturned);
  EXPECT_TRUE(p->ended());
  EXPECT_EQ(f.launcher.started(), 1u);
}

// A drive whose bound comes first gives up there, and the loop goes on as
// if nothing had happened: Run still stops the agent once it can.
TEST(Supervisor, ADriveFromInsideItsWaitEndsAtItsBound) {
  Fixture f;
  f.start();
  auto p = f.launcher.waitStarted(1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(f.statuses.waitFor([](const Status& s) { return s.State == "running"; }));
  // Keeps the agent alive through the kill, so the stop can't finish within the 30ms of the drive.
  p->unkillable = true;
  Event driven;
  bool stopped = true;
  f.loop->post([&] {
    f.ctx.second();
    stopped = f.sup->RunUntilStopped(Clock::now() + 30ms);
    driven.fire();
  });
  ASSERT_TRUE(driven.waitUntil(Clock::now() + kBound));
  EXPECT_FALSE(stopped);
  // The drive gave up without closing the run, and the status must not claim otherwise.
  EXPECT_NE(f.sup->currentStatus().State, "stopped");
  // The end of the agent now reaches the ordinary loop, which finishes the stop it had begun; no
  // second cancellation is needed.
  p->exit(9);
  f.runner.join();
  EXPECT_EQ(f.sup->currentStatus().State, "stopped");
  EXPECT_EQ(f.launcher.started(), 1u);
}

}  // namespace
}  // namespace tessary::supervisor
