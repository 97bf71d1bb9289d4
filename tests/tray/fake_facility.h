// A fake notification-area facility for driving the tray natively. It
// records what the tray shows, and its run is a message loop like the
// Win32 one's: clicks, new taskbars and posts queue up and are handed to
// the tray one at a time on the loop's thread, the timer among them, and
// a question box (modal) serves the same queue while it waits for its
// answer, as a message box does. Whatever the tray changes from another
// thread is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tray/facility.h"
#include "tray/icon.h"

namespace tessary::testing {

inline constexpr auto kBound = std::chrono::seconds(20);

class FakeFacility : public tray::Facility {
 public:
  struct Row {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool separator = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  // What the tray shows at one moment.
  struct Shown {
    tray::Bytes icon;
    int iconSets = 0;
    std::string tooltip;
    std::vector<Row> menu;
    int quits = 0;
    bool ready = false;
    bool exited = false;
    // The icon is in the notification area; how often the tray tried.
    bool iconShown = false;
    int iconTries = 0;
    // Changes made from any thread but the loop's.
    int offThread = 0;
  };

  // Set before run: run fails with this error at once (no window).
  Error failWith;
  // What a notification area that is not ready answers an add with.
  Error refusal = Error::make("the notification area is not ready");
  // Set before run: run returns by itself, without quit, right after ready.
  bool endsOnItsOwn = false;

  FakeFacility() = default;
  ~FakeFacility() override { box_->close(); }
  FakeFacility(const FakeFacility&) = delete;
  FakeFacility& operator=(const FakeFacility&) = delete;

  Error run(tray::Events& events) override {
    if (failWith) return failWith;
    {
      std::lock_guard lk(m_);
      loop_ = std::this_thread::get_id();
    }
    events_ = &events;
    box_->open(this);
    events.ready();
    change([](Shown& s) { s.ready = true; });
    if (!endsOnItsOwn) serve([this] { return quitting_; });
    box_->close();
    events_ = nullptr;
    change([](Shown& s) { s.exited = true; });
    return {};
  }

  std::function<void()> poster() override {
    return [box = box_] { box->post(); };
  }

  // Like the Win32 facility: once in, the icon stays in.
  Error showIcon() override {
    Error e;
    change([&](Shown& s) {
      ++s.iconTries;
      if (s.iconShown) return;
      if (refusing_ != 0) {
        if (refusing_ > 0) --refusing_;
        e = refusal;
        return;
      }
      s.iconShown = true;
    });
    return e;
  }

  // The notification area refuses the next n adds; a negative n refuses
  // them until accept.
  void refuseAdds(int n) {
    std::lock_guard lk(m_);
    refusing_ = n;
  }
  void accept() { refuseAdds(0); }

  void setIcon(std::span<const std::uint8_t> ico) override {
    change([&](Shown& s) {
      s.icon.assign(ico.begin(), ico.end());
      ++s.iconSets;
    });
  }
  void setTooltip(std::string_view text) override {
    change([&](Shown& s) { s.tooltip = text; });
  }
  tray::ItemId addMenuItem(std::string_view title, std::string_view tooltip) override {
    tray::ItemId id = 0;
    change([&](Shown& s) {
      s.menu.push_back({std::string(title), std::string(tooltip), true, false});
      id = static_cast<tray::ItemId>(s.menu.size());
    });
    return id;
  }
  void addSeparator() override {
    change([](Shown& s) { s.menu.push_back({"", "", true, true}); });
  }
  void setTitle(tray::ItemId item, std::string_view title) override {
    change([&](Shown& s) { s.menu.at(static_cast<std::size_t>(item - 1)).title = title; });
  }
  void enable(tray::ItemId item) override {
    change([&](Shown& s) { s.menu.at(static_cast<std::size_t>(item - 1)).enabled = true; });
  }
  void disable(tray::ItemId item) override {
    change([&](Shown& s) { s.menu.at(static_cast<std::size_t>(item - 1)).enabled = false; });
  }
  void setTimer(std::optional<TimePoint> at) override {
    change([&](Shown&) { timerAt_ = at; });
  }
  void quit() override {
    change([this](Shown& s) {
      ++s.quits;
      quitting_ = true;
    });
  }

  // The user chooses an item from the menu.
  void click(tray::ItemId item) { push({Kind::click, item}); }
  // What the Win32 facility does when the system announces a new taskbar:
  // it tells the tray only while the icon is not in.
  void announceTaskbar() { push({Kind::taskbar, 0}); }

  // A question box's own loop: serves the queue, on the thread that asks,
  // until answered() holds; false when the bound came first. answered is
  // looked at again after each message and each wake.
  bool modal(const std::function<bool()>& answered) {
    const TimePoint until = Clock::now() + kBound;
    bool yes = false;
    serve([&] { return (yes = answered()) || Clock::now() >= until; }, until);
    return yes;
  }
  void wake() {
    { std::lock_guard lk(m_); }
    cv_.notify_all();
  }

  Shown shown() const {
    std::lock_guard lk(m_);
    return s_;
  }

  // Waits until what is shown satisfies pred; false at the bound.
  bool waitFor(const std::function<bool(const Shown&)>& pred) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return pred(s_); });
  }
  // Waits until the loop has handed over everything queued and waits for
  // more, outside any question box: whatever it was handling is done.
  bool idle() const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return waiting_ > 0 && handling_ == 0 && queue_.empty(); });
  }
  // The same, where the loop may be a question box's.
  bool settled() const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return waiting_ > 0 && queue_.empty(); });
  }

  // The id of the item with this title; 0 when there is none.
  tray::ItemId item(std::string_view title) const {
    std::lock_guard lk(m_);
    for (std::size_t i = 0; i < s_.menu.size(); ++i) {
      if (s_.menu[i].title == title && !s_.menu[i].separator) return static_cast<tray::ItemId>(i + 1);
    }
    return 0;
  }

 private:
  enum class Kind { post, click, taskbar };
  struct Message {
    Kind kind;
    tray::ItemId item;
  };

  // Where posters reach the loop: like the window the Win32 posters post
  // to, it outlives the facility and takes nothing once closed.
  class Box {
   public:
    void open(FakeFacility* f) {
      std::lock_guard lk(m_);
      f_ = f;
    }
    void close() {
      std::lock_guard lk(m_);
      f_ = nullptr;
    }
    void post() {
      std::lock_guard lk(m_);
      if (f_) f_->push({Kind::post, 0});
    }

   private:
    std::mutex m_;
    FakeFacility* f_ = nullptr;
  };

  void push(Message msg) {
    {
      std::lock_guard lk(m_);
      queue_.push_back(msg);
    }
    cv_.notify_all();
  }

  // Hands queued messages and the timer to the tray until done() holds
  // (looked at with the lock held, and again at `until`).
  void serve(const std::function<bool()>& done, std::optional<TimePoint> until = std::nullopt) {
    std::unique_lock lk(m_);
    for (;;) {
      if (done()) return;
      std::function<void()> next;
      if (!queue_.empty()) {
        Message msg = queue_.front();
        queue_.pop_front();
        next = [this, msg] { dispatch(msg); };
      } else if (timerAt_ && Clock::now() >= *timerAt_) {
        timerAt_.reset();
        next = [this] { events_->timer(); };
      }
      if (next) {
        ++handling_;
        lk.unlock();
        next();
        lk.lock();
        --handling_;
        continue;
      }
      std::optional<TimePoint> wake = timerAt_;
      if (until && (!wake || *until < *wake)) wake = until;
      ++waiting_;
      cv_.notify_all();
      if (wake) {
        cv_.wait_until(lk, *wake);
      } else {
        cv_.wait(lk);
      }
      --waiting_;
    }
  }

  void dispatch(const Message& msg) {
    switch (msg.kind) {
      case Kind::post:
        events_->posted();
        break;
      case Kind::click:
        events_->clicked(msg.item);
        break;
      case Kind::taskbar:
        if (!shown().iconShown) events_->taskbarCreated();
        break;
    }
  }

  void change(const std::function<void(Shown&)>& f) {
    {
      std::lock_guard lk(m_);
      if (std::this_thread::get_id() != loop_) ++s_.offThread;
      f(s_);
    }
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Shown s_;
  int refusing_ = 0;
  std::thread::id loop_;
  std::deque<Message> queue_;
  std::optional<TimePoint> timerAt_;
  bool quitting_ = false;
  int waiting_ = 0, handling_ = 0;
  tray::Events* events_ = nullptr;  // the loop's thread alone
  const std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

}  // namespace tessary::testing
