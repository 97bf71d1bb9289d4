// What -status prints, from the running supervisor's snapshot to the line
// and the exit status a fleet tool sees.
#include "health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tessary::app {
namespace {

using namespace std::chrono;
using supervisor::Status;
using supervisor::WallTime;

WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return WallTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

TEST(Health, FromTheSnapshotToTheLineAndTheExitStatus) {
  struct Case {
    const char* name;
    Status st;
    std::string line;
    int exit;
  };
  const WallTime due = at(2025, 3, 7, 14, 5, 9, 250);
  const Case cases[] = {
      {"connected",
       {.State = "running", .PID = 4242, .Connected = true, .AgentVersion = "2.1.0", .DashboardURL = "http://x"},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"running","agent_pid":4242,"connected":true,)"
       R"("agent_version":"2.1.0","last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       0},
      {"running but not connected yet",
       {.State = "running", .PID = 4242},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"running","agent_pid":4242,"connected":false,)"
       R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       1},
      {"before the first snapshot",
       {},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"starting","agent_pid":null,"connected":false,)"
       R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       1},
      {"crash-looping",
       {.State = "restarting", .LastExit = "exited with code 3", .RestartAt = due},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"restarting","agent_pid":null,"connected":false,)"
       R"("agent_version":null,"last_exit":"exited with code 3","restart_at":"2025-03-07T14:05:09.250Z",)"
       R"("logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       1},
      // The due time stays in the snapshot after the launch it was for.
      {"starting again after a wait",
       {.State = "starting", .LastExit = "exited with code 3", .RestartAt = due},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"starting","agent_pid":null,"connected":false,)"
       R"("agent_version":null,"last_exit":"exited with code 3","restart_at":null,"logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       1},
      // A connection left over while the agent is stopped is no health.
      {"stopping, still connected",
       {.State = "stopping", .PID = 4242, .Connected = true, .AgentVersion = "2.1.0"},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"stopping","agent_pid":4242,"connected":true,)"
       R"("agent_version":"2.1.0","last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       1},
      // What the agent calls its version is its own text: escaped, on one
      // line, and not UTF-8 only as U+FFFD.
      {"an agent's version with quotes, line ends and bad bytes",
       {.State = "running", .PID = 9, .Connected = true, .AgentVersion = "v\"1\"\n\x01<b>\xff"},
       R"({"version":"1.2.0","supervisor_pid":77,"state":"running","agent_pid":9,"connected":true,)"
       R"("agent_version":"v\"1\"\n\u0001\u003cb\u003e\ufffd","last_exit":null,"restart_at":null,)"
       R"("logs":"C:\\T\\logs",)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Health h = healthOf(c.st, "1.2.0", 77, "C:\\T\\logs");
    auto line = encodeHealth(h);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(healthExitStatus(h), c.exit);
    // The asking side reads the same state from the line it prints.
    auto back = decodeHealth(*line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(healthExitStatus(*back), c.exit);
    EXPECT_EQ(back->supervisorPid, h.supervisorPid);
    EXPECT_EQ(back->state, h.state);
    EXPECT_EQ(back->restartAt, h.restartAt);
  }
}

TEST(Health, TheRunningSupervisorsCounts) {
  supervisor::Counts c;
  c.since = at(2026, 12, 18, 8, 0, 0, 0);
  c.agentSince = at(2026, 12, 18, 9, 14, 5, 7);
  c.launches = 4;
  c.crashes = 1;
  c.hangs = 1;
  c.restarts = 1;
  c.prints = 2;
  c.printFailures = 1;
  c.lastPrintError = "print failed: paper \"out\"";
  c.lastPrintErrorAt = at(2026, 12, 18, 9, 20, 0, 500);
  c.lastPing = at(2026, 12, 18, 9, 30, 0, 0);
  c.missedPings = 2;
  Health h = healthOf({.State = "running", .PID = 9, .Connected = true}, "1.2.0", 77, "C:\\T\\logs", "", c);
  EXPECT_EQ(encodeHealth(h).value_or(""),
            R"({"version":"1.2.0","supervisor_pid":77,"state":"running","agent_pid":9,"connected":true,)"
            R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
            R"("since":"2026-12-18T08:00:00.000Z","agent_since":"2026-12-18T09:14:05.007Z","launches":4,)"
            R"("crashes":1,"hangs":1,"restarts":1,"prints":2,"print_failures":1,)"
            R"("last_print_error":{"text":"print failed: paper \"out\"","at":"2026-12-18T09:20:00.500Z"},)"
            R"("last_ping":"2026-12-18T09:30:00.000Z","missed_pings":2})");
  // Nothing yet: no agent, no ping, no failed print.
  supervisor::Counts fresh;
  fresh.since = c.since;
  EXPECT_EQ(encodeHealth(healthOf({}, "1.2.0", 77, "C:\\T\\logs", "", fresh)).value_or(""),
            R"({"version":"1.2.0","supervisor_pid":77,"state":"starting","agent_pid":null,"connected":false,)"
            R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
            R"("since":"2026-12-18T08:00:00.000Z","agent_since":null,"launches":0,"crashes":0,"hangs":0,)"
            R"("restarts":0,"prints":0,"print_failures":0,"last_print_error":null,"last_ping":null,)"
            R"("missed_pings":0})");
  // The asking side reads the line back whole.
  auto back = decodeHealth(*encodeHealth(h));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, h);
}

// A log that cannot be written is said where support looks; a log that
// can leaves the line as it was.
TEST(Health, ALogThatCannotBeWrittenIsNamed) {
  Status st{.State = "running", .PID = 4242, .Connected = true, .AgentVersion = "2.1.0"};
  auto line = encodeHealth(healthOf(st, "1.2.0", 77, "C:\\T\\logs", "open C:\\T\\logs\\x.log: Access is denied."));
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, R"({"version":"1.2.0","supervisor_pid":77,"state":"running","agent_pid":4242,"connected":true,)"
                   R"("agent_version":"2.1.0","last_exit":null,"restart_at":null,"logs":"C:\\T\\logs",)"
                   R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
                   R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null,)"
                   R"("log_error":"open C:\\T\\logs\\x.log: Access is denied."})");
  auto back = decodeHealth(*line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->logError, "open C:\\T\\logs\\x.log: Access is denied.");
  EXPECT_EQ(healthExitStatus(*back), 0);
}

TEST(Health, WithoutAnAnswer) {
  struct Case {
    Health h;
    std::string line;
    int exit;
  };
  const Case cases[] = {
      {withoutAnswer(kNoSupervisor),
       R"({"version":null,"supervisor_pid":null,"state":"not running","agent_pid":null,"connected":false,)"
       R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":null,)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null})",
       3},
      {withoutAnswer(kNotAnswering, "the supervisor (pid 8) did not answer within 2s", 8),
       R"({"version":null,"supervisor_pid":8,"state":"not answering","agent_pid":null,"connected":false,)"
       R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":null,)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null,)"
       R"("error":"the supervisor (pid 8) did not answer within 2s"})",
       4},
      // Whose guard it is may not be found: still a supervisor to deal with.
      {withoutAnswer(kNotAnswering, "a supervisor holds the single-instance guard but has no window to ask after 2s"),
       R"({"version":null,"supervisor_pid":null,"state":"not answering","agent_pid":null,"connected":false,)"
       R"("agent_version":null,"last_exit":null,"restart_at":null,"logs":null,)"
       R"("since":null,"agent_since":null,"launches":null,"crashes":null,"hangs":null,"restarts":null,)"
       R"("prints":null,"print_failures":null,"last_print_error":null,"last_ping":null,"missed_pings":null,)"
       R"("error":"a supervisor holds the single-instance guard but has no window to ask after 2s"})",
       4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeHealth(c.h).value_or(""), c.line);
    EXPECT_EQ(healthExitStatus(c.h), c.exit) << c.line;
  }
}

// Only a supervisor's answer counts as one: whatever else arrives says
// nothing about the till.
TEST(Health, AnythingButAnAnswerIsRefused) {
  const char* refused[] = {
      "",
      "not json",
      R"({"version":"1.2.0","supervisor_pid":77,"state":"running")",
      R"({"version":"1.2.0","state":"running","connected":true})",
      R"({"supervisor_pid":77,"connected":true})",
      R"({"supervisor_pid":77,"state":""})",
      R"({"supervisor_pid":"77","state":"running"})",
      R"({"supervisor_pid":77,"state":"running","connected":"yes"})",
      R"({"supervisor_pid":77,"state":"running"} {})",
      R"([{"supervisor_pid":77,"state":"running"}])",
  };
  for (const char* text : refused) {
    auto h = decodeHealth(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().text().rfind("status answer", 0), 0u) << h.error().text();
  }
  auto h = decodeHealth(R"({"supervisor_pid":77,"state":"running","connected":true,"extra":[1]})");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(healthExitStatus(*h), 0);
}

TEST(Health, TimesInUtc) {
  struct Case {
    WallTime t;
    const char* text;
  };
  const Case cases[] = {
      {WallTime{}, "1970-01-01T00:00:00.000Z"},
      {at(2024, 2, 29, 23, 59, 59, 999), "2024-02-29T23:59:59.999Z"},
      {at(2025, 12, 31, 0, 0, 0, 1), "2025-12-31T00:00:00.001Z"},
      // Below a millisecond is cut, never rounded up into the next second.
      {at(2025, 3, 7, 14, 5, 9, 999) + microseconds(999), "2025-03-07T14:05:09.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339(c.t), c.text);
}

}  // namespace
}  // namespace tessary::app
