// The tray against a fake facility and fake desktop services: what it
// shows for snapshots, what its menu commands do, that it changes nothing
// from another thread than its window's, and that it goes away when the
// supervision loop has ended.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tray/fake_facility.h"
#include "tray/log_lines.h"
#include "tray/icon.h"

namespace tessary::tray {
namespace {

using namespace std::chrono_literals;
using Shown = testing::FakeFacility::Shown;
using Row = testing::FakeFacility::Row;

// Desktop services that record their calls; the quit question waits for
// the test's answer, serving the tray's thread meanwhile as a message box
// does.
class FakeDesktop {
 public:
  explicit FakeDesktop(testing::FakeFacility& f) : facility_(f) {}
  Desktop desktop() {
    return {[this](const std::string& target) {
              std::lock_guard lk(m_);
              opened_.push_back(target);
              return Error();
            },
            [this](const std::string& title, const std::string& text) {
              {
                std::lock_guard lk(m_);
                questions_.push_back(title + "|" + text);
              }
              asked_.putNewest(true);
              std::optional<bool> answer;
              if (!facility_.modal([&] {
                    if (!answer) answer = answers_.tryTake();
                    return answer.has_value();
                  })) {
                ADD_FAILURE() << "the question was never answered";
                return false;
              }
              return *answer;
            }};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lk(m_);
    return opened_;
  }
  std::vector<std::string> questions() const {
    std::lock_guard lk(m_);
    return questions_;
  }
  // Waits until the question is shown.
  bool waitAsked() {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), testing::kBound);
    return asked_.take(ctx).has_value();
  }
  void reply(bool yes) {
    answers_.putNewest(yes);
    facility_.wake();
  }
  bool answer(bool yes) {
    if (!waitAsked()) return false;
    reply(yes);
    return true;
  }

 private:
  testing::FakeFacility& facility_;
  Slot<bool> asked_;
  mutable std::mutex m_;
  std::vector<std::string> opened_, questions_;
  Slot<bool> answers_;
};

// A tray running on its own thread, as start-up runs it on the main one.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.Status = &statuses;
    opts.Restart = [this] { ++restarts; };
    opts.Quit = [this] { ++quits; };
    opts.Done = &done;
    opts.LogDir = "C:\\Tessary\\logs";
    opts.Log = logs.hook();
  }
  void start() {
    desktopServices = desktop.desktop();
    runner = std::jthread([this] {
      result = tray::Run(opts, facility, desktopServices);
      returned.fire();
    });
    ASSERT_TRUE(facility.waitFor([](const Shown& s) { return s.ready; }));
  }
  void TearDown() override {
    done.fire();
    EXPECT_TRUE(returned.waitUntil(Clock::now() + testing::kBound)) << "Run did not return after Done";
    EXPECT_EQ(facility.shown().offThread, 0) << "the tray changed the icon or menu from another thread";
  }
  // The window's thread waits for messages again: whatever it was handling
  // is done.
  bool idle() { return facility.idle(); }
  // The status line shows text and the loop has finished that snapshot.
  bool statusIs(const std::string& text) {
    return facility.waitFor([&](const Shown& s) { return s.menu.size() == 7 && s.menu[0].title == text; }) && idle();
  }
  bool dashboardEnabled(bool enabled) {
    return facility.waitFor([&](const Shown& s) { return s.menu.size() == 7 && s.menu[2].enabled == enabled; }) &&
           idle();
  }

  testing::LogLines logs;
  Slot<supervisor::Status> statuses;
  Event done, returned;
  std::atomic<int> restarts{0}, quits{0};
  Options opts;
  testing::FakeFacility facility;
  FakeDesktop desktop{facility};
  Desktop desktopServices;
  Error result;
  std::jthread runner;
};

supervisor::Status running(std::string version, std::string dashboard = "") {
  supervisor::Status st;
  st.State = "running";
  st.PID = 42;
  st.Connected = true;
  st.AgentVersion = std::move(version);
  st.DashboardURL = std::move(dashboard);
  return st;
}

TEST_F(TrayTest, ReadyShowsAmberStartingAndTheMenu) {
  start();
  ASSERT_TRUE(facility.waitFor([](const Shown& s) { return s.iconShown; }));
  Shown s = facility.shown();
  EXPECT_EQ(s.icon, icon(amber));
  EXPECT_EQ(s.tooltip, "Tessary");
  std::vector<Row> want = {
      {"Starting\u2026", "", false, false},
      {"", "", true, true},
      {"Open dashboard", "Open the Tessary dashboard in the browser", false, false},
      {"Restart agent", "Restart the print agent", true, false},
      {"Open logs folder", "", true, false},
      {"", "", true, true},
      {"Quit Tessary", "Stop the print agent", true, false},
  };
  EXPECT_EQ(s.menu, want);
  // An icon that goes in at once is nothing to log.
  EXPECT_EQ(s.iconTries, 1);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST_F(TrayTest, SnapshotSetsStatusLineTooltipAndColour) {
  start();
  statuses.putNewest(running("1.4.2"));
  ASSERT_TRUE(statusIs("Running (v1.4.2)"));
  Shown s = facility.shown();
  EXPECT_EQ(s.tooltip, "Tessary: Running (v1.4.2)");
  EXPECT_EQ(s.icon, icon(green));

  supervisor::Status stopping;
  stopping.State = "stopping";
  statuses.putNewest(stopping);
  ASSERT_TRUE(statusIs("Stopping\u2026"));
  EXPECT_EQ(facility.shown().icon, icon(gray));
  EXPECT_EQ(facility.shown().tooltip, "Tessary: Stopping\u2026");
}

TEST_F(TrayTest, DashboardFollowsTheSnapshotsAddress) {
  start();
  auto dashboard = facility.item("Open dashboard");
  statuses.putNewest(running("2.0", "http://127.0.0.1:8080/"));
  ASSERT_TRUE(dashboardEnabled(true));
  facility.click(dashboard);
  facility.click(dashboard);
  ASSERT_TRUE(idle());
  EXPECT_EQ(desktop.opened(), (std::vector<std::string>{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"}));

  statuses.putNewest(running("2.0"));
  ASSERT_TRUE(dashboardEnabled(false));
  facility.click(dashboard);
  ASSERT_TRUE(idle());
  EXPECT_EQ(desktop.opened().size(), 2u);
}

TEST_F(TrayTest, RestartAndOpenLogsUseTheirHooks) {
  start();
  facility.click(facility.item("Restart agent"));
  facility.click(facility.item("Open logs folder"));
  facility.click(facility.item("Restart agent"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(desktop.opened(), std::vector<std::string>{"C:\\Tessary\\logs"});
  EXPECT_EQ(quits, 0);
}

TEST_F(TrayTest, QuitAsksFirstNoChangesNothingYesStops) {
  start();
  auto quit = facility.item("Quit Tessary");
  facility.click(quit);
  ASSERT_TRUE(desktop.answer(false));
  ASSERT_TRUE(idle());
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(facility.shown().menu[0].title, "Starting\u2026");
  EXPECT_EQ(desktop.questions(),
            std::vector<std::string>{"Tessary|Stop Tessary?\n\nThe POS can't print until it's started again (from the "
                                     "desktop shortcut, or by restarting the PC)."});

  facility.click(quit);
  ASSERT_TRUE(desktop.answer(true));
  ASSERT_TRUE(statusIs("Stopping\u2026"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(quits, 1);
  // Quitting only starts the program's stop: the tray stays until Done
  // and keeps showing snapshots.
  EXPECT_FALSE(returned.fired());
  EXPECT_EQ(facility.shown().quits, 0);
  statuses.putNewest(running("1.0"));
  ASSERT_TRUE(statusIs("Running (v1.0)"));
}

// The question's box serves the tray's thread while it is up, so the menu
// can be used meanwhile: its clicks are dropped, not replayed afterwards,
// while snapshots go on being shown.
TEST_F(TrayTest, ClicksWhileTheQuestionIsUpAreDropped) {
  start();
  facility.click(facility.item("Quit Tessary"));
  ASSERT_TRUE(desktop.waitAsked());
  facility.click(facility.item("Restart agent"));
  facility.click(facility.item("Quit Tessary"));
  statuses.putNewest(running("1.0"));
  ASSERT_TRUE(facility.waitFor([](const Shown& s) { return s.menu[0].title == "Running (v1.0)"; }))
      << "no snapshot shown while the question was up";
  ASSERT_TRUE(facility.settled());  // the clicks have been handed over, inside the question
  desktop.reply(false);
  ASSERT_TRUE(idle());
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(desktop.questions().size(), 1u);
  EXPECT_EQ(quits, 0);

  // Once the question is answered the menu works again.
  facility.click(facility.item("Restart agent"));
  ASSERT_TRUE(idle());
  EXPECT_EQ(restarts, 1);
}

// The supervision loop ends while the question is up: the tray goes (the
// icon with it) without waiting for the answer, and Run returns once the
// box has closed.
TEST_F(TrayTest, DoneWhileTheQuestionIsUp) {
  start();
  facility.click(facility.item("Quit Tessary"));
  ASSERT_TRUE(desktop.waitAsked());
  done.fire();
  ASSERT_TRUE(facility.waitFor([](const Shown& s) { return s.quits == 1; }));
  EXPECT_FALSE(returned.fired());
  desktop.reply(false);
  ASSERT_TRUE(returned.waitUntil(Clock::now() + testing::kBound));
  EXPECT_EQ(facility.shown().quits, 1);
  EXPECT_EQ(quits, 0);
}

TEST_F(TrayTest, DoneRemovesTheTrayAndRunReturns) {
  start();
  done.fire();
  ASSERT_TRUE(returned.waitUntil(Clock::now() + testing::kBound));
  Shown s = facility.shown();
  EXPECT_EQ(s.quits, 1);
  EXPECT_TRUE(s.exited);
  EXPECT_FALSE(result);
}

TEST_F(TrayTest, DoneWhileASnapshotWaits) {
  // Both are ready before the loop first looks; either may be handled
  // first, and the tray goes away in both cases.
  statuses.putNewest(running("1.0"));
  done.fire();
  start();
  ASSERT_TRUE(returned.waitUntil(Clock::now() + testing::kBound));
  EXPECT_EQ(facility.shown().quits, 1);
}

TEST_F(TrayTest, BurstOfSnapshotsEndsShowingTheNewest) {
  start();
  supervisor::Status starting;
  starting.State = "starting";
  for (int i = 0; i < 200; ++i) {
    statuses.putNewest(i % 2 ? running("1.0") : starting);
  }
  statuses.putNewest(running("9.9"));
  ASSERT_TRUE(statusIs("Running (v9.9)"));
  EXPECT_EQ(facility.shown().icon, icon(green));
}

// At log-on the notification area may not take the icon yet. The tray
// does not give up: menu and snapshots go on, and the icon goes in when a
// later try on the timer succeeds. The wait and the icon are logged once
// each.
TEST_F(TrayTest, RefusedIconGoesInOnTheTimer) {
  opts.IconRetryEvery = 1ms;
  opts.IconRetryFor = testing::kBound;
  facility.refuseAdds(-1);
  start();
  ASSERT_TRUE(logs.waitFor(1));
  statuses.putNewest(running("1.4.2"));
  ASSERT_TRUE(statusIs("Running (v1.4.2)"));
  EXPECT_FALSE(facility.shown().iconShown);
  EXPECT_EQ(facility.shown().tooltip, "Tessary: Running (v1.4.2)");
  ASSERT_TRUE(facility.waitFor([](const Shown& s) { return s.iconTries >= 3; })) << "no tries on the timer";

  facility.accept();
  ASSERT_TRUE(logs.waitFor(2));
  EXPECT_TRUE(facility.shown().iconShown);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "warning: no tray icon yet, will retry: the notification area is not ready",
                              "tray icon shown"}));
  // Once in, the icon is not added again.
  int tries = facility.shown().iconTries;
  statuses.putNewest(running("1.4.3"));
  ASSERT_TRUE(statusIs("Running (v1.4.3)"));
  EXPECT_EQ(facility.shown().iconTries, tries);
}

// Explorer announces its new taskbar: the icon goes in then, without
// waiting for the timer.
TEST_F(TrayTest, RefusedIconGoesInWhenTheTaskbarIsCreated) {
  opts.IconRetryEvery = 1h;
  opts.IconRetryFor = 2h;
  facility.refuseAdds(-1);
  start();
  ASSERT_TRUE(logs.waitFor(1));
  ASSERT_TRUE(idle());
  facility.accept();
  facility.announceTaskbar();
  ASSERT_TRUE(logs.waitFor(2));
  Shown s = facility.shown();
  EXPECT_TRUE(s.iconShown);
  EXPECT_EQ(s.iconTries, 2);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "warning: no tray icon yet, will retry: the notification area is not ready",
                              "tray icon shown"}));
}

// When the tries run out the program goes on without an icon: it says so
// once, keeps showing snapshots in the menu no one can open, and still
// goes away with Done. A taskbar created later still gets the icon.
TEST_F(TrayTest, RetriesRunOutThenTheProgramRunsWithoutAnIcon) {
  opts.IconRetryEvery = 1ms;
  opts.IconRetryFor = 20ms;
  facility.refuseAdds(-1);
  start();
  ASSERT_TRUE(logs.waitFor(2));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "warning: no tray icon yet, will retry: the notification area is not ready",
                              "warning: no tray icon, running headless: the notification area is not ready"}));
  int tries = facility.shown().iconTries;
  EXPECT_GE(tries, 2);
  statuses.putNewest(running("1.0"));
  ASSERT_TRUE(statusIs("Running (v1.0)"));
  EXPECT_EQ(facility.shown().iconTries, tries) << "tried again after giving up";

  facility.accept();
  facility.announceTaskbar();
  ASSERT_TRUE(logs.waitFor(3));
  EXPECT_EQ(logs.lines().back(), "tray icon shown");
  EXPECT_TRUE(facility.shown().iconShown);
}

// A round that has no room for a second try gives up at once, with one
// line.
TEST_F(TrayTest, NoRoomForARetryGivesUpAtOnce) {
  opts.IconRetryEvery = 1h;
  opts.IconRetryFor = 0s;
  facility.refuseAdds(-1);
  start();
  ASSERT_TRUE(logs.waitFor(1));
  ASSERT_TRUE(idle());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "warning: no tray icon, running headless: the notification area is not ready"});
  EXPECT_EQ(facility.shown().iconTries, 1);
}

TEST(TrayRun, WindowThatCannotBeMadeReturnsTheErrorAtOnce) {
  Slot<supervisor::Status> statuses;
  Event done;
  Options o{&statuses, [] {}, [] {}, &done, "logs"};
  testing::FakeFacility f;
  f.failWith = Error::make("tray window: create window: failed without an error code");
  Desktop d{[](const std::string&) { return Error(); }, [](const std::string&, const std::string&) { return false; }};
  Error e = tray::Run(o, f, d);
  EXPECT_EQ(e.text(), "tray window: create window: failed without an error code");
  EXPECT_FALSE(f.shown().ready);
  EXPECT_EQ(f.shown().iconTries, 0);
}

TEST(TrayRun, FacilityThatEndsOnItsOwnDoesNotHoldRun) {
  Slot<supervisor::Status> statuses;
  Event done;
  Options o{&statuses, [] {}, [] {}, &done, "logs"};
  testing::FakeFacility f;
  f.endsOnItsOwn = true;
  Desktop d{[](const std::string&) { return Error(); }, [](const std::string&, const std::string&) { return false; }};
  EXPECT_FALSE(tray::Run(o, f, d));
  EXPECT_TRUE(f.shown().exited);
  EXPECT_EQ(f.shown().quits, 0);
}

}  // namespace
}  // namespace tessary::tray
