// What the watchdog decides, the command lines it hands on, and its task.
#include "watchdog.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/writer.h"

namespace tessary::app {
namespace {

TEST(Watchdog, StartsOnlyWhenNoneRunsNoInstallationRunsAndTheRulesSaySo) {
  struct Case {
    WatchdogFacts f;
    bool start;
    std::string why;
  };
  const Case cases[] = {
      // A forced end or a crash left the marker: started again.
      {{.endedWithoutStop = true}, true, "the last supervisor ended without stopping; starting one"},
      // A Quit, "service.stop" or an uninstall: honoured until the next log-on.
      {{}, false, "the last supervisor was stopped in order; none is started until the next log-on"},
      {{.keepRunning = true}, true, "no supervisor is running and it is to run always; starting one"},
      // Never a second one, whatever the marker says (its own, while it runs).
      {{.supervisorRuns = true, .endedWithoutStop = true, .keepRunning = true}, false,
       "a supervisor is running in this session"},
      // Never inside an installation's stop-to-start window.
      {{.installing = true, .endedWithoutStop = true, .keepRunning = true}, false,
       "an installation is running; the installer starts the supervisor"},
  };
  for (const Case& c : cases) {
    WatchdogVerdict v = decideWatchdog(c.f);
    EXPECT_EQ(v.start, c.start) << c.why;
    EXPECT_EQ(v.why, c.why);
  }
}

TEST(Watchdog, HandsTheSupervisorTheOptionsItTakesAndTheAgentsArguments) {
  Options o;
  o.agent = "C:\\T\\tessary.exe";
  o.dataDir = "D:\\Shop 42\\";
  o.noTray = true;
  o.logLimitMiB = 64;
  o.console = true;  // nobody reads a scheduled task's console
  o.keepRunning = true;
  o.watchdog = true;
  o.positional = {"--shop", "42", "-x"};
  EXPECT_EQ(supervisorArguments(o),
            (std::vector<std::string>{"-agent", "C:\\T\\tessary.exe", "-data-dir", "D:\\Shop 42\\", "-log-limit-mb",
                                      "64", "-no-tray", "--", "--shop", "42", "-x"}));
  EXPECT_EQ(watchdogArguments(o).front(), "-watchdog");
  EXPECT_EQ(watchdogArguments(o)[1], "-keep-running");
  EXPECT_EQ(commandLine(watchdogArguments(o)),
            "-watchdog -keep-running -agent C:\\T\\tessary.exe -data-dir \"D:\\Shop 42\\\\\" -log-limit-mb 64 -no-tray -- "
            "--shop 42 -x");
  // Read back by the parser, the task's command line is what it was made from.
  Options plain;
  plain.dataDir = "D:\\T";
  plain.positional = {"serve", "--name", "Shop \"42\""};
  const std::vector<std::string> args = watchdogArguments(plain);
  struct Null final : Writer {
    Expected<std::size_t> write(std::string_view d) override { return d.size(); }
  } null;
  ParseResult back = parseOptions(args, "tessary-supervisor.exe", null);
  ASSERT_TRUE(back.options);
  EXPECT_TRUE(back.options->watchdog);
  EXPECT_FALSE(back.options->keepRunning);
  EXPECT_EQ(back.options->dataDir, "D:\\T");
  EXPECT_EQ(back.options->positional, plain.positional);
  // Without options: the agent's arguments still come after "--".
  EXPECT_EQ(supervisorArguments(Options{}), (std::vector<std::string>{"--"}));
}

TEST(Watchdog, TheTaskIsTheUsersOwnWithItsInteractiveToken) {
  EXPECT_EQ(watchdogTaskName("S-1-5-21-1-2-3-1001"), "Tessary watchdog S-1-5-21-1-2-3-1001");
  std::string x = watchdogTaskXml({"S-1-5-21-1-2-3-1001", "C:\\Users\\A&B\\Tessary\\tessary-supervisor.exe",
                                   "-watchdog -data-dir \"D:\\<T>\" --", "C:\\Users\\A&B\\Tessary\\"});
  for (const char* want : {
           "<LogonTrigger>",
           "<Repetition><Interval>PT5M</Interval><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>",
           "<UserId>S-1-5-21-1-2-3-1001</UserId>\n      <Enabled>true</Enabled>\n    </LogonTrigger>",
           "<LogonType>InteractiveToken</LogonType>",
           "<RunLevel>LeastPrivilege</RunLevel>",
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
           "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
           "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
           "<Priority>5</Priority>",
           "<Command>C:\\Users\\A&amp;B\\Tessary\\tessary-supervisor.exe</Command>",
           "<Arguments>-watchdog -data-dir &quot;D:\\&lt;T&gt;&quot; --</Arguments>",
           "<WorkingDirectory>C:\\Users\\A&amp;B\\Tessary\\</WorkingDirectory>",
       }) {
    EXPECT_NE(x.find(want), std::string::npos) << want << "\n" << x;
  }
  // No password and no account but the user's: nothing to elevate with.
  EXPECT_EQ(x.find("Password"), std::string::npos);
  EXPECT_EQ(x.find("HighestAvailable"), std::string::npos);
}

// The Task Scheduler's folder as the system keeps it: tasks by name, a
// task made again replaced, and a refusal when told to refuse.
class FakeFolder final : public TaskFolder {
 public:
  Error registerTask(const std::string& name, const std::string& xml) override {
    if (refuse) return *refuse;
    tasks[name] = xml;
    return {};
  }
  Error deleteTask(const std::string& name) override {
    if (refuse) return *refuse;
    if (tasks.erase(name) == 0) return ErrNoSuchTask;
    return {};
  }
  std::map<std::string, std::string> tasks;
  std::optional<Error> refuse;
};

TEST(Watchdog, TheTaskIsMadeReplacedAndRemovedForItsUserOnly) {
  FakeFolder folder;
  folder.tasks["Tessary watchdog S-1-5-21-9"] = "another user's";
  const WatchdogTask mine{"S-1-5-21-7", "C:\\T\\tessary-supervisor.exe", "-watchdog --", "C:\\T\\"};
  ASSERT_FALSE(installWatchdogTask(folder, mine));
  EXPECT_EQ(folder.tasks.at("Tessary watchdog S-1-5-21-7"), watchdogTaskXml(mine));
  // An upgrade or new settings make it again: one task, the new one.
  WatchdogTask changed = mine;
  changed.arguments = "-watchdog -keep-running --";
  ASSERT_FALSE(installWatchdogTask(folder, changed));
  EXPECT_EQ(folder.tasks.size(), 2u);
  EXPECT_EQ(folder.tasks.at("Tessary watchdog S-1-5-21-7"), watchdogTaskXml(changed));
  // Removed with the package, and removing it again is no failure.
  ASSERT_FALSE(removeWatchdogTask(folder, "S-1-5-21-7"));
  EXPECT_EQ(folder.tasks.count("Tessary watchdog S-1-5-21-7"), 0u);
  EXPECT_EQ(folder.tasks.count("Tessary watchdog S-1-5-21-9"), 1u);
  EXPECT_FALSE(removeWatchdogTask(folder, "S-1-5-21-7"));
  // What the system refuses is said.
  folder.refuse = Error::make("access denied");
  EXPECT_EQ(installWatchdogTask(folder, mine).text(), "register the watchdog task: access denied");
  EXPECT_EQ(removeWatchdogTask(folder, "S-1-5-21-9").text(), "remove the watchdog task: access denied");
}

}  // namespace
}  // namespace tessary::app
