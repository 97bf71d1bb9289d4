#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::app {
namespace {

class StringWriter final : public Writer {
 public:
  Expected<std::size_t> write(std::string_view data) override {
    ++writes;
    text += data;
    return data.size();
  }
  std::string text;
  int writes = 0;
};

constexpr std::string_view kProgram = "C:\\Tessary\\tessary-supervisor.exe";

const std::string kUsage =
    "Usage of C:\\Tessary\\tessary-supervisor.exe:\n"
    "  -agent string\n"
    "    \tagent executable (default: tessary.exe next to this program)\n"
    "  -console\n"
    "    \talso write logs to the console (development)\n"
    "  -data-dir string\n"
    "    \tfolder for logs/ (default: this program's folder)\n"
    "  -install-watchdog\n"
    "    \tmake this user's scheduled task that runs -watchdog with the other options given, at log-on and "
    "every 5 minutes, then exit (for installers)\n"
    "  -keep-running\n"
    "    \twith -watchdog: start a supervisor whenever none runs, also after an orderly stop\n"
    "  -log-limit-mb uint\n"
    "    \tthe most one day's log file may hold, in MiB, from 1 to 1048576 (default 32)\n"
    "  -no-tray\n"
    "    \trun without a tray icon (headless machines)\n"
    "  -remove-watchdog\n"
    "    \tremove this user's watchdog task, then exit (for installers)\n"
    "  -status\n"
    "    \tprint the state of the supervisor running in this session as one line of JSON, then exit (0: its "
    "agent is connected, 1: it is not, 3: no supervisor runs, 4: one runs but does not answer)\n"
    "  -stop-running\n"
    "    \tstop the supervisor running in this session, then exit (for installers)\n"
    "  -version\n"
    "    \tprint this program's version, then exit\n"
    "  -watchdog\n"
    "    \tstart a supervisor with the other options given when none runs in this session and the last one "
    "ended without stopping, then exit (the watchdog task's action)\n";

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(Usage, ListsTheOptionsAlphabetically) {
  EXPECT_EQ(usageText(kProgram), kUsage);
  EXPECT_EQ(usageText("").substr(0, 9), "Usage:\n  ");
}

TEST(ParseOptions, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-no-tray", "serve", "--port", "8080"}, {.noTray = true, .positional = {"serve", "--port", "8080"}}},
      {{"--", "-x"}, {.positional = {"-x"}}},
      {{"--", "--"}, {.positional = {"--"}}},
      {{"-no-tray", "--", "--console"}, {.noTray = true, .positional = {"--console"}}},
      {{"-agent=x"}, {.agent = "x"}},
      {{"-agent", "x"}, {.agent = "x"}},
      {{"--agent", "C:\\Agents\\my agent.exe"}, {.agent = "C:\\Agents\\my agent.exe"}},
      {{"--data-dir=a=b"}, {.dataDir = "a=b"}},
      {{"-agent="}, {}},
      {{"-agent", "-console"}, {.agent = "-console"}},
      {{"--console"}, {.console = true}},
      {{"-console=false"}, {}},
      {{"-console", "-console=0"}, {}},
      {{"-console", "false", "x"}, {.console = true, .positional = {"false", "x"}}},
      {{"-", "-console"}, {.positional = {"-", "-console"}}},
      {{"serve", "-console"}, {.positional = {"serve", "-console"}}},
      {{"-console", ""}, {.console = true, .positional = {""}}},
      {{"-agent", "a", "-agent=b"}, {.agent = "b"}},
      {{"-agent", "t.exe", "--data-dir", "D:\\data", "-console", "--no-tray=true", "run", "-v"},
       {"t.exe", "D:\\data", true, true, {"run", "-v"}}},
      {{"-stop-running"}, {.stopRunning = true}},
      {{"--stop-running=true", "-no-tray"}, {.noTray = true, .stopRunning = true}},
      {{"-stop-running=false"}, {}},
      {{"--", "-stop-running"}, {.positional = {"-stop-running"}}},
      {{"-status"}, {.status = true}},
      {{"-watchdog", "-keep-running", "-data-dir", "D:\\T", "--", "serve"},
       {.dataDir = "D:\\T", .positional = {"serve"}, .watchdog = true, .keepRunning = true}},
      {{"-install-watchdog", "--", "-x"}, {.positional = {"-x"}, .installWatchdog = true}},
      {{"-remove-watchdog"}, {.removeWatchdog = true}},
      {{"--version", "-no-tray"}, {.noTray = true, .version = true}},
      {{"-status", "-version=false", "-stop-running=0"}, {.status = true}},
      {{"-version", "--", "-status"}, {.positional = {"-status"}, .version = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    StringWriter err;
    ParseResult r = parseOptions(c.args, kProgram, err);
    ASSERT_TRUE(r.options.has_value());
    EXPECT_EQ(err.text, "");
    EXPECT_EQ(r.options->agent, c.want.agent);
    EXPECT_EQ(r.options->dataDir, c.want.dataDir);
    EXPECT_EQ(r.options->console, c.want.console);
    EXPECT_EQ(r.options->noTray, c.want.noTray);
    EXPECT_EQ(r.options->positional, c.want.positional);
    EXPECT_EQ(r.options->stopRunning, c.want.stopRunning);
    EXPECT_EQ(r.options->version, c.want.version);
    EXPECT_EQ(r.options->watchdog, c.want.watchdog);
    EXPECT_EQ(r.options->keepRunning, c.want.keepRunning);
    EXPECT_EQ(r.options->installWatchdog, c.want.installWatchdog);
    EXPECT_EQ(r.options->removeWatchdog, c.want.removeWatchdog);
    EXPECT_EQ(r.options->status, c.want.status);
    EXPECT_EQ(r.options->logLimitMiB, c.want.logLimitMiB);
  }
}

TEST(ParseOptions, TheLogLimitIsAWholeNumberOfMiB) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t want;
  };
  const Case cases[] = {
      {{}, 32}, {{"-log-limit-mb", "1"}, 1}, {{"--log-limit-mb=64"}, 64}, {{"-log-limit-mb=1048576"}, 1048576},
      {{"-log-limit-mb", "0007", "serve"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    StringWriter err;
    ParseResult r = parseOptions(c.args, kProgram, err);
    ASSERT_TRUE(r.options.has_value()) << err.text;
    EXPECT_EQ(r.options->logLimitMiB, c.want);
  }
}

TEST(ParseOptions, EverySpellingOfABooleanValue) {
  for (bool on : {true, false}) {
    for (const char* v : on ? std::vector<const char*>{"1", "t", "T", "TRUE", "true", "True"}
                            : std::vector<const char*>{"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(v);
    StringWriter err;
    std::vector<std::string> args = {std::string("-no-tray=") + v};
    ParseResult r = parseOptions(args, kProgram, err);
    ASSERT_TRUE(r.options.has_value());
    EXPECT_EQ(r.options->noTray, on);
    }
  }
}

TEST(ParseOptions, ErrorsWriteOneLineAndTheUsageAndGiveStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-console=maybe"}, "invalid boolean value \"maybe\" for -console: parse error"},
      {{"--no-tray=yes", "serve"}, "invalid boolean value \"yes\" for -no-tray: parse error"},
      {{"-console="}, "invalid boolean value \"\" for -console: parse error"},
      {{"-console=a\"b\\c\n\t\x01\x7f\xff\xC3\xA9\xE2\x80\x8B\xC2\xA0\xF0\x9F\x98\x80"},
       "invalid boolean value \"a\\\"b\\\\c\\n\\t\\x01\\x7f\\xff\xC3\xA9\\u200b\\u00a0\xF0\x9F\x98\x80\" for "
       "-console: parse error"},
      {{"-agent"}, "flag needs an argument: -agent"},
      {{"-stop-running=soon"}, "invalid boolean value \"soon\" for -stop-running: parse error"},
      {{"-stop-running-now"}, "flag provided but not defined: -stop-running-now"},
      {{"-no-tray", "--data-dir"}, "flag needs an argument: -data-dir"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--port=8080"}, "flag provided but not defined: -port"},
      {{"-Console"}, "flag provided but not defined: -Console"},
      {{"-console", "-bogus", "serve"}, "flag provided but not defined: -bogus"},
      {{"-status", "-stop-running"}, "only one of -install-watchdog, -remove-watchdog, -status, -stop-running, -version and -watchdog may be given"},
      {{"-version", "-status=true", "serve"}, "only one of -install-watchdog, -remove-watchdog, -status, -stop-running, -version and -watchdog may be given"},
      {{"-watchdog", "-stop-running"}, "only one of -install-watchdog, -remove-watchdog, -status, -stop-running, -version and -watchdog may be given"},
      {{"-install-watchdog", "-remove-watchdog"}, "only one of -install-watchdog, -remove-watchdog, -status, -stop-running, -version and -watchdog may be given"},
      {{"-status=now"}, "invalid boolean value \"now\" for -status: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-log-limit-mb"}, "flag needs an argument: -log-limit-mb"},
      {{"-log-limit-mb=0"}, "invalid value \"0\" for flag -log-limit-mb: less than 1"},
      {{"-log-limit-mb", "1048577"}, "invalid value \"1048577\" for flag -log-limit-mb: more than 1048576"},
      {{"-log-limit-mb=99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -log-limit-mb: more than 1048576"},
      {{"-log-limit-mb=32M"}, "invalid value \"32M\" for flag -log-limit-mb: parse error"},
      {{"-log-limit-mb=-1"}, "invalid value \"-1\" for flag -log-limit-mb: parse error"},
      {{"-log-limit-mb="}, "invalid value \"\" for flag -log-limit-mb: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.args));
    StringWriter err;
    ParseResult r = parseOptions(c.args, kProgram, err);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(err.text, c.line + "\n" + kUsage);
    EXPECT_EQ(err.writes, 1);
  }
}

TEST(ParseOptions, HelpWritesTheUsageAndGivesStatusZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-console", "-h", "-bogus"}}) {
    SCOPED_TRACE(show(args));
    StringWriter err;
    ParseResult r = parseOptions(args, kProgram, err);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(err.text, kUsage);
  }
  // After the options, -h is just an argument for the agent.
  StringWriter err;
  std::vector<std::string> args = {"serve", "-h"};
  ParseResult r = parseOptions(args, kProgram, err);
  ASSERT_TRUE(r.options.has_value());
  EXPECT_EQ(r.options->positional, args);
}

// The windowed program joins the terminal it was started from only when
// it has something to write there; a plain start (a double-click, the
// Startup folder) must open no console window. -stop-running says what it
// did, and -status and -version print their answer there; run by an
// installer or a fleet tool, they find no console to join.
TEST(WantsConsole, OnlyForUsageErrorsTheConsoleSwitchAndTheOneShotRuns) {
  struct Case {
    std::vector<std::string> args;
    bool wants;
  };
  const Case cases[] = {
      {{}, false},
      {{"-no-tray", "-data-dir", "C:\\data"}, false},
      {{"-h"}, true},
      {{"--help"}, true},
      {{"-bogus"}, true},
      {{"-agent"}, true},
      {{"-console=maybe"}, true},
      {{"-console"}, true},
      {{"--console=true", "serve"}, true},
      {{"-console=false"}, false},
      {{"-console", "-console=0"}, false},
      {{"--", "-console"}, false},
      {{"serve", "-h"}, false},
      {{"-stop-running"}, true},
      {{"-stop-running=0"}, false},
      {{"--", "-stop-running"}, false},
      {{"-status"}, true},
      {{"-version"}, true},
      {{"-version=false", "-no-tray"}, false},
      {{"serve", "-status"}, false},
  };
  for (const Case& c : cases) {
    StringWriter err;
    EXPECT_EQ(wantsConsole(parseOptions(c.args, kProgram, err)), c.wants) << show(c.args);
  }
}

TEST(DeriveFolders, FromTheProgramPathAndTheOptions) {
  struct Case {
    const char* name;
    PathStyle style;
    std::string exe;
    Options opts;
    Folders want;
  };
  const Case cases[] = {
      {"no options", PathStyle::Windows, "C:\\Program Files\\Tessary\\tessary-supervisor.exe", {},
       {"C:\\Program Files\\Tessary", "C:\\Program Files\\Tessary", "C:\\Program Files\\Tessary\\tessary.exe",
        "C:\\Program Files\\Tessary", "C:\\Program Files\\Tessary\\logs"}},
      {"absolute agent", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.agent = "D:\\agents\\v2\\tessary.exe"},
       {"C:\\Tessary", "C:\\Tessary", "D:\\agents\\v2\\tessary.exe", "D:\\agents\\v2", "C:\\Tessary\\logs"}},
      {"absolute agent, forward slashes", PathStyle::Windows, "C:\\Tessary\\sup.exe",
       {.agent = "D:/agents/tessary.exe"},
       {"C:\\Tessary", "C:\\Tessary", "D:/agents/tessary.exe", "D:\\agents", "C:\\Tessary\\logs"}},
      {"relative agent", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.agent = "bin\\tessary.exe"},
       {"C:\\Tessary", "C:\\Tessary", "bin\\tessary.exe", "", "C:\\Tessary\\logs"}},
      {"drive-relative agent", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.agent = "D:tessary.exe"},
       {"C:\\Tessary", "C:\\Tessary", "D:tessary.exe", "", "C:\\Tessary\\logs"}},
      {"rooted agent without drive", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.agent = "\\a\\tessary.exe"},
       {"C:\\Tessary", "C:\\Tessary", "\\a\\tessary.exe", "", "C:\\Tessary\\logs"}},
      {"data-dir elsewhere", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.dataDir = "E:\\TessaryData"},
       {"C:\\Tessary", "E:\\TessaryData", "C:\\Tessary\\tessary.exe", "C:\\Tessary", "E:\\TessaryData\\logs"}},
      {"data-dir with trailing separator", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.dataDir = "E:\\data\\"},
       {"C:\\Tessary", "E:\\data\\", "C:\\Tessary\\tessary.exe", "C:\\Tessary", "E:\\data\\logs"}},
      {"data-dir with ..", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.dataDir = "C:\\Tessary\\..\\Data"},
       {"C:\\Tessary", "C:\\Tessary\\..\\Data", "C:\\Tessary\\tessary.exe", "C:\\Tessary", "C:\\Data\\logs"}},
      {"relative data-dir", PathStyle::Windows, "C:\\Tessary\\sup.exe", {.dataDir = "data"},
       {"C:\\Tessary", "data", "C:\\Tessary\\tessary.exe", "C:\\Tessary", "data\\logs"}},
      {"program at the drive's root", PathStyle::Windows, "C:\\sup.exe", {},
       {"C:\\", "C:\\", "C:\\tessary.exe", "C:\\", "C:\\logs"}},
      {"program on a share", PathStyle::Windows, "\\\\server\\share\\tessary\\sup.exe", {},
       {"\\\\server\\share\\tessary", "\\\\server\\share\\tessary", "\\\\server\\share\\tessary\\tessary.exe",
        "\\\\server\\share\\tessary", "\\\\server\\share\\tessary\\logs"}},
      {"program at a share's root", PathStyle::Windows, "\\\\server\\share\\sup.exe", {},
       {"\\\\server\\share\\", "\\\\server\\share\\", "\\\\server\\share\\tessary.exe", "\\\\server\\share\\",
        "\\\\server\\share\\logs"}},
      {"long-path form", PathStyle::Windows, "\\\\?\\C:\\Tessary\\sup.exe", {},
       {"\\\\?\\C:\\Tessary", "\\\\?\\C:\\Tessary", "\\\\?\\C:\\Tessary\\tessary.exe", "\\\\?\\C:\\Tessary",
        "\\\\?\\C:\\Tessary\\logs"}},
      {"posix, no options", PathStyle::Posix, "/opt/tessary/tessary-supervisor", {},
       {"/opt/tessary", "/opt/tessary", "/opt/tessary/tessary.exe", "/opt/tessary", "/opt/tessary/logs"}},
      {"posix, relative agent", PathStyle::Posix, "/opt/tessary/sup", {.agent = "sub/agent"},
       {"/opt/tessary", "/opt/tessary", "sub/agent", "", "/opt/tessary/logs"}},
      {"posix, data-dir elsewhere", PathStyle::Posix, "/opt/tessary/sup", {.dataDir = "/var/lib/tessary/"},
       {"/opt/tessary", "/var/lib/tessary/", "/opt/tessary/tessary.exe", "/opt/tessary", "/var/lib/tessary/logs"}},
      {"posix, a backslash is no separator", PathStyle::Posix, "/opt/t/sup", {.agent = "C:\\x\\t.exe"},
       {"/opt/t", "/opt/t", "C:\\x\\t.exe", "", "/opt/t/logs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f = deriveFolders(c.exe, c.opts, c.style);
    EXPECT_EQ(f.exeDir, c.want.exeDir);
    EXPECT_EQ(f.dataDir, c.want.dataDir);
    EXPECT_EQ(f.agent, c.want.agent);
    EXPECT_EQ(f.agentDir, c.want.agentDir);
    EXPECT_EQ(f.logDir, c.want.logDir);
  }
}

}  // namespace
}  // namespace tessary::app
