// A fake notification-area facility for driving the tray's event loop
// natively: it records what the tray shows and lets a test click items
// the way a person would, waiting until the program is ready for the click.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/slot.h"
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
  };

  // Set before run: run fails with this error at once (no window).
  Error failWith;
  // What a notification area that is not ready answers an add with.
  Error refusal = Error::make("the notification area is not ready");
  // Set before run: run returns by itself, without quit, right after ready.
  bool endsOnItsOwn = false;

  Error run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
    if (failWith) return failWith;
    onReady();
    change([](Shown& s) { s.ready = true; });
    if (!endsOnItsOwn) quit_.wait();
    onExit();
    change([](Shown& s) { s.exited = true; });
    return {};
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
  Slot<bool>& taskbarCreated() override { return taskbarCreated_; }

  // The notification area refuses the next n adds; a negative n refuses
  // them until accept.
  void refuseAdds(int n) {
    std::lock_guard lk(m_);
    refusing_ = n;
  }
  void accept() { refuseAdds(0); }
  // What the Win32 facility does when the system announces a new taskbar:
  // it tells the tray only while the icon is not in.
  void announceTaskbar() {
    if (!shown().iconShown) taskbarCreated_.putNewest(true);
  }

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
  tray::Clicks& clicks() override { return clicks_; }
  void quit() override {
    change([](Shown& s) { ++s.quits; });
    quit_.fire();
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

  // The id of the item with this title; 0 when there is none.
  tray::ItemId item(std::string_view title) const {
    std::lock_guard lk(m_);
    for (std::size_t i = 0; i < s_.menu.size(); ++i) {
      if (s_.menu[i].title == title && !s_.menu[i].separator) return static_cast<tray::ItemId>(i + 1);
    }
    return 0;
  }

  // Clicks an item once the loop waits for events; false when it never
  // did within the bound.
  bool click(tray::ItemId item) {
    auto until = Clock::now() + kBound;
    while (Clock::now() < until) {
      if (!clicks_.waitOpen(until)) return false;
      if (clicks_.offer(item)) return true;
    }
    return false;
  }

 private:
  void change(const std::function<void(Shown&)>& f) {
    {
      std::lock_guard lk(m_);
      f(s_);
    }
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Shown s_;
  int refusing_ = 0;
  tray::Clicks clicks_;
  Slot<bool> taskbarCreated_;
  Event quit_;
};

}  // namespace tessary::testing
