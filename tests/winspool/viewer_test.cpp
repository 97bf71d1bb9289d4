#include "winspool/viewer.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "winspool/fake_launcher.h"
#include "winspool/printing.h"

namespace tessary::winspool {
namespace {

using namespace std::chrono_literals;
using testing::FakeViewerLauncher;

struct FakeFiles : Files {
  Expected<std::string> exe = std::string("C:\\App\\tessary-supervisor.exe");
  std::set<std::string> missing;
  std::set<std::string> unreadable;
  std::vector<std::string> checked;

  Expected<std::string> executablePath() override { return exe; }
  Error status(const std::string& path) override {
    checked.push_back(path);
    return missing.count(path) ? Error::system(2) : Error();
  }
  Error checkReadable(const std::string& path) override {
    checked.push_back(path);
    return unreadable.count(path) ? Error::system(5) : Error();
  }
};

const std::string kViewer = "C:\\App\\bin\\SumatraPDF.exe";

struct ViewerRig {
  FakeViewerLauncher launcher;
  FakeFiles files;
  ViewerSettings settings;

  Error print(std::string_view printer = "Office Laser", std::string_view file = "C:\\docs\\a.pdf") {
    return SystemPrint(launcher, files, Context::background(), printer, file, settings);
  }
};

struct ViewerTest : ::testing::Test, ViewerRig {};

TEST(ViewerPath, BinBesideTheProgram) {
  EXPECT_EQ(viewerPath("C:\\App\\tessary-supervisor.exe"), kViewer);
  EXPECT_EQ(viewerPath("C:\\tessary-supervisor.exe"), "C:\\bin\\SumatraPDF.exe");
  EXPECT_EQ(viewerPath("\\\\server\\share\\Tessary\\t.exe"), "\\\\server\\share\\Tessary\\bin\\SumatraPDF.exe");
  EXPECT_EQ(viewerPath("Z:/build/app/t.exe"), "Z:/build/app\\bin\\SumatraPDF.exe");
}

TEST(ViewerSettings, StopsAViewerAfterAMinute) { EXPECT_EQ(ViewerSettings{}.timeLimit, 60s); }

TEST_F(ViewerTest, RunsTheViewerWithTheFourArgumentsAsTheyCame) {
  const std::string printers[] = {"\\\\print-server\\Office Laser", "say \"hi\"", "end\\", "a & b | c ^ d %PATH%",
                                  "K\xC3\xBC" "che", "-print-dialog"};
  const std::string files_[] = {"C:\\My Docs\\r\xC3\xA9sum\xC3\xA9.pdf", "relative\\doc.pdf", "trail\\", "q\"uote.pdf"};
  for (const auto& printer : printers) {
    for (const auto& file : files_) {
      EXPECT_FALSE(print(printer, file));
      ASSERT_TRUE(launcher.launched);
      EXPECT_EQ(launcher.launched->path, kViewer);
      EXPECT_EQ(launcher.launched->args, (std::vector<std::string>{"-silent", "-print-to", printer, file}));
    }
  }
  // Our environment and working folder, no window options, output kept.
  EXPECT_EQ(launcher.launched->env, launcher.environment());
  EXPECT_TRUE(launcher.launched->dir.empty());
  EXPECT_FALSE(launcher.launched->hidden);
  EXPECT_NE(launcher.launched->output, nullptr);
  EXPECT_EQ(files.checked.front(), kViewer);
}

TEST_F(ViewerTest, AFileThatLooksLikeAnOptionIsPassedAsAPathInTheWorkingFolder) {
  EXPECT_FALSE(print("Office", "-print-settings"));
  EXPECT_EQ(launcher.launched->args.back(), ".\\-print-settings");
  // Its existence was checked under the name given.
  EXPECT_EQ(files.checked.back(), "-print-settings");
  EXPECT_EQ(viewerFileArgument("a-b.pdf"), "a-b.pdf");
  EXPECT_EQ(viewerFileArgument("-"), ".\\-");
}

TEST_F(ViewerTest, ExitCodeZeroIsSuccessAndTheOutputIsDropped) {
  launcher.run.output = "printed 1 page\r\n";
  EXPECT_FALSE(print());
  EXPECT_TRUE(launcher.resumed);
}

TEST_F(ViewerTest, ExitCodeZeroIsSuccessWhateverHappensToTheOutput) {
  // A helper the viewer started may hold its output open past its end (the
  // wait delay expires), or the output may fail to be copied: the document
  // has printed all the same, and a failure would have it printed again.
  const Error cases[] = {platform::ErrWaitDelay, Error::make("write log: disk full")};
  for (const Error& waitErr : cases) {
    FakeViewerLauncher fresh;
    fresh.run.output = "half";
    fresh.run.waitErr = waitErr;
    EXPECT_FALSE(SystemPrint(fresh, files, Context::background(), "Office", "a.pdf", settings)) << waitErr.text();
  }
}

TEST_F(ViewerTest, TheOutputIsReadForTheSetDelayAfterTheViewerEnds) {
  settings.outputWaitDelay = 250ms;
  EXPECT_FALSE(print());
  EXPECT_EQ(launcher.launched->waitDelay, 250ms);
  EXPECT_EQ(ViewerSettings{}.outputWaitDelay, platform::LaunchOptions{}.waitDelay);
}

TEST_F(ViewerTest, AnyOtherEndIsAFailureWithTheOutput) {
  struct Case {
    testing::ViewerRun run;
    std::string error;
  } cases[] = {
      {{"Error: printer 'x' not found\r\n", 1}, "SumatraPDF failed: exit status 1, output: Error: printer 'x' not found\r\n"},
      {{"", 3221225477u}, "SumatraPDF failed: exit status 3221225477, output: "},
      // A wait that learnt no exit code.
      {{.output = "half", .waitErr = Error::make("wait for process: Access is denied."), .exited = false},
       "SumatraPDF failed: wait for process: Access is denied., output: half"},
      {{.exited = false}, "SumatraPDF failed: it did not exit, output: "},
  };
  for (const auto& c : cases) {
    FakeViewerLauncher fresh;
    fresh.run = c.run;
    EXPECT_EQ(SystemPrint(fresh, files, Context::background(), "Office", "a.pdf", settings).text(), c.error);
  }
}

TEST_F(ViewerTest, AViewerStillRunningAtTheLimitIsStoppedWithItsTree) {
  settings.timeLimit = 20ms;
  launcher.run.output = "Printing page 1/3";
  launcher.run.hangs = true;
  Error err = print();
  EXPECT_EQ(err.text(), "SumatraPDF failed: still running after 20ms, so it was stopped, output: Printing page 1/3");
  EXPECT_EQ(launcher.treeKills, 1);
  EXPECT_EQ(launcher.terminations, 0);
}

TEST_F(ViewerTest, WithoutATreeTheViewerAloneIsStopped) {
  settings.timeLimit = 20ms;
  launcher.run.hangs = true;
  launcher.run.trackError = Error::make("create job object: Access is denied.");
  EXPECT_EQ(print().text(), "SumatraPDF failed: still running after 20ms, so it was stopped, output: ");
  EXPECT_EQ(launcher.terminations, 1);
}

TEST_F(ViewerTest, AnEndedContextStopsTheViewerWithItsTree) {
  // A limit that a test run could never wait out.
  settings.timeLimit = 1h;
  launcher.run.output = "Printing page 1/3";
  launcher.run.hangs = true;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(launcher.running.waitUntil(Clock::now() + 60s));
    cancel();
  });
  auto start = Clock::now();
  Error err = SystemPrint(launcher, files, ctx, "Office", "C:\\docs\\a.pdf", settings);
  EXPECT_LT(Clock::now() - start, 1h);
  EXPECT_EQ(err.text(),
            "SumatraPDF failed: cancelled (context canceled), so it was stopped, output: Printing page 1/3");
  EXPECT_TRUE(err.is(ErrCanceled));
  EXPECT_EQ(launcher.treeKills, 1);
}

TEST_F(ViewerTest, AContextThatHasEndedAlreadyStartsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  Error err = SystemPrint(launcher, files, ctx, "Office", "a.pdf", settings);
  EXPECT_EQ(err.text(), "print cancelled: context canceled");
  EXPECT_TRUE(err.is(ErrCanceled));
  EXPECT_FALSE(launcher.launched);
}

TEST_F(ViewerTest, AViewerThatCannotBeResumedIsEndedAndFails) {
  launcher.run.resumeError = Error::make("resume agent: Access is denied.");
  EXPECT_EQ(print().text(), "SumatraPDF failed: resume agent: Access is denied., output: ");
  EXPECT_EQ(launcher.terminations, 1);
}

TEST_F(ViewerTest, ChecksBeforeLaunching) {
  struct Case {
    std::string name;
    std::function<void(ViewerRig&)> setup;
    std::string printer, file;
    std::string error;
  } cases[] = {
      {"viewer missing", [](ViewerRig& t) { t.files.missing = {kViewer}; }, "Office", "a.pdf",
       "SumatraPDF.exe not found at " + kViewer + ": " + systemErrorText(2)},
      {"no executable path", [](ViewerRig& t) { t.files.exe = fail(Error::system(122)); }, "Office", "a.pdf",
       "cannot get executable path: " + systemErrorText(122)},
      {"document unreadable", [](ViewerRig& t) { t.files.unreadable = {"C:\\x\\gone.pdf"}; }, "Office",
       "C:\\x\\gone.pdf", "cannot read document C:\\x\\gone.pdf: " + systemErrorText(5)},
      {"NUL in printer", [](ViewerRig&) {}, std::string("Off\0ice", 7), "a.pdf", "invalid argument"},
      {"NUL in file", [](ViewerRig&) {}, "Office", std::string("a\0.pdf", 6), "invalid argument"},
      {"no printer", [](ViewerRig&) {}, "", "a.pdf", "no printer name given"},
  };
  for (const auto& c : cases) {
    ViewerRig t;
    c.setup(t);
    EXPECT_EQ(t.print(c.printer, c.file).text(), c.error) << c.name;
    EXPECT_FALSE(t.launcher.launched) << c.name;
  }
}

}  // namespace
}  // namespace tessary::winspool
