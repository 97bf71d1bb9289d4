// Document printing with real processes: test-viewer.exe, placed by the
// build at bin\SumatraPDF.exe beside this program, is launched as the
// viewer and reports what it was given (see test_viewer.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_files.h"
#include "base/text.h"
#include "platform/instance.h"
#include "platform/launcher_windows.h"
#include "winspool/printing_windows.h"
#include "winspool/viewer.h"

namespace tessary::winspool {
namespace {

using namespace std::chrono_literals;
using testagent::processEnds;
using testagent::readPid;
using testagent::readRecord;
using testagent::TempDir;

// Sets environment variables for the viewer to inherit, and clears them
// (and restores the working folder) at the end.
class ViewerOrders {
 public:
  ViewerOrders() {
    wchar_t buf[MAX_PATH * 4];
    cwd_.assign(buf, ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(buf)), buf));
  }
  ~ViewerOrders() {
    for (const auto& n : names_) ::SetEnvironmentVariableW(n.c_str(), nullptr);
    ::SetCurrentDirectoryW(cwd_.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    names_.push_back(toWide(name).value());
    ::SetEnvironmentVariableW(names_.back().c_str(), toWide(value).value().c_str());
  }

 private:
  std::vector<std::wstring> names_;
  std::wstring cwd_;
};

// Our own file system, but with the program placed elsewhere.
struct MovedProgram : Files {
  std::unique_ptr<Files> real = makeWindowsFiles();
  std::string exe;
  Expected<std::string> executablePath() override { return exe; }
  Error status(const std::string& path) override { return real->status(path); }
  Error checkReadable(const std::string& path) override { return real->checkReadable(path); }
};

class ViewerWindowsTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::Launcher> launcher = platform::makeWindowsLauncher();
  std::unique_ptr<Files> files = makeWindowsFiles();
  ViewerOrders orders;
  TempDir tmp;
  ViewerSettings settings;

  Error print(const std::string& printer, const std::string& file) {
    return SystemPrint(*launcher, *files, Context::background(), printer, file, settings);
  }

  std::string document(const std::string& name) {
    std::string path = tmp.file(name);
    std::ofstream(std::filesystem::path(toWide(path).value())) << "%PDF-1.4\n";
    return path;
  }

  std::string viewer() { return viewerPath(platform::exePath().value()); }
};

TEST_F(ViewerWindowsTest, AwkwardNamesReachTheViewerAsOneArgumentEach) {
  const std::string printers[] = {"\\\\print-server\\Office Laser", "say \"hi\" \"", "trailing\\",
                                  "end space\\ ", "a & b | c ^ d %PATH% !x! <x>", "K\xC3\xBC" "che \xE2\x82\xAC",
                                  "-print-dialog"};
  const std::string docs[] = {document("plain.pdf"), document("My Docs & r\xC3\xA9sum\xC3\xA9 ^ %TEMP% (1).pdf")};
  int n = 0;
  for (const auto& printer : printers) {
    for (const auto& doc : docs) {
      SCOPED_TRACE(printer + " / " + doc);
      std::string rec = tmp.file("args" + std::to_string(n++));
      orders.set("TESSARY_VIEWER_RECORD", rec);
      ASSERT_FALSE(print(printer, doc)) << "viewer failed";
      auto r = readRecord(rec);
      EXPECT_EQ(r.args, (std::vector<std::string>{viewer(), "-silent", "-print-to", printer, doc}));
    }
  }
}

TEST_F(ViewerWindowsTest, TheViewerRunsInOurFolderWithOurEnvironmentAndNoWindowOptions) {
  ASSERT_TRUE(::SetCurrentDirectoryW(tmp.folder().c_str()));
  document("relative.pdf");
  std::string rec = tmp.file("rec");
  orders.set("TESSARY_VIEWER_RECORD", rec);
  orders.set("Tessary_Viewer_Check", "\xC3\xBC v");
  ASSERT_FALSE(print("Office", "relative.pdf"));
  auto r = readRecord(rec);
  EXPECT_EQ(r.args.back(), "relative.pdf");
  EXPECT_EQ(toWide(r.cwd).value().substr(0, tmp.folder().wstring().size()), tmp.folder().wstring());
  EXPECT_NE(std::find(r.env.begin(), r.env.end(), "Tessary_Viewer_Check=\xC3\xBC v"), r.env.end());
  // "FLAGS SHOW": the standard handles, but no show-window order.
  std::string startup = testagent::readFile(rec + ".startup");
  unsigned long flags = std::stoul(startup.substr(0, startup.find(' ')));
  EXPECT_EQ(flags & STARTF_USESHOWWINDOW, 0u) << startup;
}

TEST_F(ViewerWindowsTest, AFileNamedLikeAnOptionIsPassedAsAPath) {
  ASSERT_TRUE(::SetCurrentDirectoryW(tmp.folder().c_str()));
  document("-print-settings");
  std::string rec = tmp.file("rec");
  orders.set("TESSARY_VIEWER_RECORD", rec);
  ASSERT_FALSE(print("Office", "-print-settings"));
  EXPECT_EQ(readRecord(rec).args.back(), ".\\-print-settings");
}

TEST_F(ViewerWindowsTest, AFailingViewerGivesItsExitStatusAndOutput) {
  orders.set("TESSARY_VIEWER_STDOUT", "Printing 1 page\r\n");
  orders.set("TESSARY_VIEWER_STDERR", "Error: printer not found");
  orders.set("TESSARY_VIEWER_EXIT", "1");
  EXPECT_EQ(print("Nope", document("a.pdf")).text(),
            "SumatraPDF failed: exit status 1, output: Printing 1 page\r\nError: printer not found\r\n");
}

TEST_F(ViewerWindowsTest, AMissingViewerOrDocumentIsReportedBeforeAnythingRuns) {
  MovedProgram moved;
  moved.exe = tmp.file("tessary-supervisor.exe");
  std::string rec = tmp.file("rec");
  orders.set("TESSARY_VIEWER_RECORD", rec);
  Error err = SystemPrint(*launcher, moved, Context::background(), "Office", document("a.pdf"));
  std::string want = "SumatraPDF.exe not found at " + tmp.file("bin\\SumatraPDF.exe") + ": ";
  ASSERT_EQ(err.text().substr(0, want.size()), want);
  EXPECT_EQ(err.text().substr(want.size()), systemErrorText(ERROR_PATH_NOT_FOUND));

  std::string gone = tmp.file("gone.pdf");
  EXPECT_EQ(print("Office", gone).text(), "cannot read document " + gone + ": " + systemErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(print("Office", tmp.path()).text().substr(0, 21), "cannot read document ");
  EXPECT_FALSE(testagent::fileExists(rec));
}

TEST_F(ViewerWindowsTest, AViewerPastItsTimeLimitIsStoppedWithWhatItStarted) {
  std::string pids = tmp.file("pids");
  orders.set("TESSARY_VIEWER_HANG", pids);
  orders.set("TESSARY_VIEWER_STDOUT", "Printing page 1/3");
  settings.timeLimit = 3s;
  auto start = Clock::now();
  Error err = print("Office", document("a.pdf"));
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_EQ(err.text(), "SumatraPDF failed: still running after 3s, so it was stopped, output: Printing page 1/3");
  DWORD child = readPid(pids);
  DWORD viewerPid = readPid(pids + ".viewer");
  EXPECT_TRUE(processEnds(viewerPid));
  EXPECT_TRUE(processEnds(child));
}

TEST_F(ViewerWindowsTest, AViewerThatExitsWithZeroHasPrintedThoughAHelperHoldsItsOutput) {
  // The helper keeps the output pipe open past the viewer's end, so the
  // output is still being read when the wait delay runs out.
  std::string pid = tmp.file("helper");
  orders.set("TESSARY_VIEWER_HOLD", pid);
  orders.set("TESSARY_VIEWER_STDOUT", "Printed");
  settings.outputWaitDelay = 200ms;
  Error err = print("Office", document("a.pdf"));
  EXPECT_FALSE(err) << err.text();
  // The helper went with the viewer's tree.
  EXPECT_TRUE(processEnds(readPid(pid)));
}

TEST_F(ViewerWindowsTest, AContextThatEndsStopsTheViewerWithWhatItStarted) {
  std::string pids = tmp.file("pids");
  orders.set("TESSARY_VIEWER_HANG", pids);
  settings.timeLimit = 1h;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Ended once the viewer has started its helper (or at the file's bound,
  // so that a viewer that never starts one fails the test, not hangs it).
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(testagent::waitForFile(pids));
    cancel();
  });
  auto start = Clock::now();
  Error err = SystemPrint(*launcher, *files, ctx, "Office", document("a.pdf"), settings);
  EXPECT_LT(Clock::now() - start, 1h);
  EXPECT_EQ(err.text(), "SumatraPDF failed: cancelled (context canceled), so it was stopped, output: ");
  EXPECT_TRUE(err.is(ErrCanceled));
  EXPECT_TRUE(processEnds(readPid(pids + ".viewer")));
  EXPECT_TRUE(processEnds(readPid(pids)));
}

}  // namespace
}  // namespace tessary::winspool
