#include "tray/tray.h"

#include <optional>
#include <thread>
#include <utility>

#include "tray/describe.h"
#include "tray/icon.h"

namespace tessary::tray {

namespace {

// The tray once ready: the menu's items, the icon cache and the dashboard
// address belong to the event loop's task alone.
class Tray {
 public:
  Tray(const Options& o, Facility& f, const Desktop& d) : o_(o), f_(f), d_(d) {}
  // Ends a loop that is still running (the facility went away on its own)
  // and joins it.
  ~Tray() { abandoned_.fire(); }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds icon, tooltip and menu and starts the event loop.
  void ready();

 private:
  void loop();
  void showIcon();
  void log(std::string line) const {
    if (o_.Log) o_.Log(line);
  }
  void show(const supervisor::Status& st);
  void clicked(ItemId item);
  void askQuit();
  void setIcon(Color c) { f_.setIcon(icons_.get(c)); }

  const Options& o_;
  Facility& f_;
  const Desktop& d_;
  IconCache icons_;
  std::string dashboardURL_;
  // Getting the icon in: refused since a warning was logged; the end of
  // this round of tries and the next try, while one is due.
  bool refused_ = false;
  std::optional<TimePoint> retryUntil_, retryAt_;
  ItemId status_ = 0, openDashboard_ = 0, restart_ = 0, openLogs_ = 0, quit_ = 0;
  Event abandoned_;
  std::jthread loop_;  // last: joined before the members it uses go
};

// The menu from top to bottom; an item without a title is a separator.
struct MenuRow {
  std::string_view title;
  std::string_view tooltip;
  bool enabled;
  ItemId Tray::*item;
};

}  // namespace

void Tray::ready() {
  static constexpr MenuRow rows[] = {
      {"Starting\u2026", "", false, &Tray::status_},
      {"", "", false, nullptr},
      {"Open dashboard", "Open the Tessary dashboard in the browser", false, &Tray::openDashboard_},
      {"Restart agent", "Restart the print agent", true, &Tray::restart_},
      {"Open logs folder", "", true, &Tray::openLogs_},
      {"", "", false, nullptr},
      {"Quit Tessary", "Stop the print agent", true, &Tray::quit_},
  };
  setIcon(amber);
  f_.setTooltip("Tessary");
  for (const MenuRow& row : rows) {
    if (!row.item) {
      f_.addSeparator();
      continue;
    }
    ItemId id = f_.addMenuItem(row.title, row.tooltip);
    this->*row.item = id;
    if (!row.enabled) f_.disable(id);
  }
  loop_ = std::jthread([this] { loop(); });
}

void Tray::loop() {
  Selector sel;
  sel.watch(*o_.Status);
  sel.watch(*o_.Done);
  sel.watch(f_.clicks());
  sel.watch(f_.taskbarCreated());
  sel.watch(abandoned_);
  showIcon();
  for (;;) {
    if (o_.Done->fired()) {
      f_.quit();
      return;
    }
    if (abandoned_.fired()) return;
    if (auto st = o_.Status->tryTake()) {
      show(*st);
      continue;
    }
    if (f_.taskbarCreated().tryTake() || (retryAt_ && Clock::now() >= *retryAt_)) {
      showIcon();
      continue;
    }
    // Clicks reach the loop only while it waits here.
    f_.clicks().open();
    sel.wait(retryAt_);
    auto item = f_.clicks().close();
    if (item && !o_.Done->fired()) clicked(*item);
  }
}

// At log-on the notification area may not take the icon yet: the menu and
// the snapshots go on meanwhile, and the icon is tried again on a timer and
// whenever a taskbar is created, for a while. Each round of refusals says
// so once when it starts and once when it gives up; the icon that comes in
// the end says so too.
void Tray::showIcon() {
  const TimePoint now = Clock::now();
  Error e = f_.showIcon();
  if (!e) {
    if (std::exchange(refused_, false)) log(std::string(kIconShown));
    retryUntil_.reset();
    retryAt_.reset();
    return;
  }
  const bool newRound = !retryAt_;
  if (newRound) retryUntil_ = now + o_.IconRetryFor;
  if (now + o_.IconRetryEvery <= *retryUntil_) {
    retryAt_ = now + o_.IconRetryEvery;
    if (newRound) log(std::string(kIconRetrying) + e.text());
  } else {
    retryAt_.reset();
    log(std::string(kIconHeadless) + e.text());
  }
  refused_ = true;
}

void Tray::show(const supervisor::Status& st) {
  Look look = describe(st, std::chrono::system_clock::now());
  f_.setTitle(status_, look.text);
  f_.setTooltip("Tessary: " + look.text);
  setIcon(look.colour);
  dashboardURL_ = st.DashboardURL;
  if (dashboardURL_.empty()) {
    f_.disable(openDashboard_);
  } else {
    f_.enable(openDashboard_);
  }
}

void Tray::clicked(ItemId item) {
  // Failures to open are not shown: there is nobody to tell but the user,
  // who sees that nothing opened.
  if (item == openDashboard_) {
    if (!dashboardURL_.empty()) d_.Open(dashboardURL_);
  } else if (item == restart_) {
    o_.Restart();
  } else if (item == openLogs_) {
    d_.Open(o_.LogDir);
  } else if (item == quit_) {
    askQuit();
  }
}

void Tray::askQuit() {
  if (!d_.Confirm(std::string(kQuitTitle), std::string(kQuitQuestion))) return;
  f_.setTitle(status_, "Stopping\u2026");
  o_.Quit();
}

Error Run(const Options& o, Facility& f, const Desktop& d) {
  Tray tray(o, f, d);
  return f.run([&tray] { tray.ready(); }, [] {});
}

}  // namespace tessary::tray
