#include "tray/tray.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "tray/describe.h"
#include "tray/icon.h"

namespace tessary::tray {

namespace {

// The tray, on the window's thread: everything here belongs to that thread
// alone. Only the watchers of the snapshot queue and of Done run elsewhere,
// and they only wake the window.
class Tray final : public Events {
 public:
  Tray(const Options& o, Facility& f, const Desktop& d) : o_(o), f_(f), d_(d) {}
  ~Tray() {
    // A watcher may still be on its way out; it holds only the poster,
    // which outlives the window.
    if (statusWatch_) o_.Status->unwatch(*statusWatch_);
    if (doneWatch_) o_.Done->unwatch(*doneWatch_);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds icon, tooltip and menu, and shows what came before.
  void ready() override;
  void posted() override;
  void clicked(ItemId item) override;
  void taskbarCreated() override;
  void timer() override;

 private:
  void showIcon();
  void log(std::string line) const {
    if (o_.Log) o_.Log(line);
  }
  void show(const supervisor::Status& st);
  void command(ItemId item);
  void askQuit();
  void setIcon(Color c) { f_.setIcon(icons_.get(c)); }

  const Options& o_;
  Facility& f_;
  const Desktop& d_;
  IconCache icons_;
  std::string dashboardURL_;
  std::optional<std::uint64_t> statusWatch_, doneWatch_;
  // Getting the icon in: refused since a warning was logged; the end of
  // this round of tries and the next try, while one is due.
  bool refused_ = false;
  std::optional<TimePoint> retryUntil_, retryAt_;
  // A command is being carried out (the quit question may be up).
  bool busy_ = false;
  // The tray has been taken down after Done.
  bool gone_ = false;
  ItemId status_ = 0, openDashboard_ = 0, restart_ = 0, openLogs_ = 0, quit_ = 0;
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
  // Watch first, then look, so that a snapshot or the end that comes in
  // between is not missed.
  statusWatch_ = o_.Status->watch([post = f_.poster()] { post(); });
  doneWatch_ = o_.Done->watch([post = f_.poster()] { post(); });
  showIcon();
  posted();
}

void Tray::posted() {
  if (gone_) return;
  if (o_.Done->fired()) {
    gone_ = true;
    f_.setTimer(std::nullopt);
    f_.quit();
    return;
  }
  if (auto st = o_.Status->tryTake()) show(*st);
}

void Tray::taskbarCreated() {
  if (!gone_) showIcon();
}

void Tray::timer() {
  if (!gone_ && retryAt_) showIcon();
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
  } else {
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
  f_.setTimer(retryAt_);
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

// One command at a time. The quit question's box serves this thread while
// it is up, so the menu can be opened and chosen from again meanwhile; such
// a click is dropped, not kept for later, so that a user's impatient clicks
// never replay afterwards.
void Tray::clicked(ItemId item) {
  if (busy_ || gone_ || o_.Done->fired()) return;
  busy_ = true;
  command(item);
  busy_ = false;
}

void Tray::command(ItemId item) {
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
  return f.run(tray);
}

}  // namespace tessary::tray
