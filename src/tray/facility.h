// The system-tray facility: what the tray asks of the desktop's
// notification area, behind an interface so that the tray's event loop is
// tested natively with a fake and runs on Windows with the Win32 one
// (facility_windows.h).
//
// run takes over the thread that serves the program's windows; every other
// operation may be called from any task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/slot.h"

namespace tessary::tray {

using ItemId = int;

// Clicks on menu items on their way to the event loop. A click is handed
// over only while the loop waits for events; one that comes while the loop
// is busy (showing a snapshot, asking the quit question) is dropped, not
// kept for later, so a user's impatient clicks never replay afterwards.
// Watchers are told when a click has been handed over.
class Clicks : public Watchable {
 public:
  // The facility's side, any task: true when the loop took the click.
  bool offer(ItemId item);

  // The loop's side. Between open and close the loop takes at most one
  // click; close gives it back, if one came.
  void open();
  std::optional<ItemId> close();

  // Waits until the loop waits for clicks or `until` passes; true when it
  // does. For callers that click like a person who waits for the program
  // to be responsive again (the tests' fake facility).
  bool waitOpen(TimePoint until) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable opened_;
  bool open_ = false;
  std::optional<ItemId> taken_;
};

class Facility {
 public:
  virtual ~Facility() = default;

  // Makes what the tray needs besides the icon (its window and menu) and
  // serves the thread's messages until quit; calls onReady once as soon as
  // icon and menu can be filled (it must return promptly) and onExit once
  // when the tray has gone. The icon itself appears with showIcon. When the
  // window or menu cannot be made it returns the error at once and calls
  // neither.
  virtual Error run(const std::function<void()>& onReady, const std::function<void()>& onExit) = 0;

  // Puts the icon into the notification area with the picture and tooltip
  // set so far, or updates it when it is there already. Fails while the
  // notification area cannot take it (at log-on Explorer may still be
  // starting; a desktop may have none). Once the icon is in, later pictures
  // and tooltips update it, and a re-created taskbar gets it again without
  // being asked.
  virtual Error showIcon() = 0;
  // Gets a value each time the system announces a new taskbar
  // ("TaskbarCreated") while the icon is not in the notification area: the
  // moment to try showIcon again.
  virtual Slot<bool>& taskbarCreated() = 0;

  // A single-image ICO file's bytes.
  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  // The icon's hover text; cut to what the notification area holds.
  virtual void setTooltip(std::string_view text) = 0;
  // Appends an enabled item at the bottom of the menu. The tooltip (empty
  // for none) stays with the item; a menu may not display it.
  virtual ItemId addMenuItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void addSeparator() = 0;
  // Each change shows at once.
  virtual void setTitle(ItemId item, std::string_view title) = 0;
  virtual void enable(ItemId item) = 0;
  virtual void disable(ItemId item) = 0;
  // The click notifications of every item, by the item's id.
  virtual Clicks& clicks() = 0;
  // Removes the icon and makes run return; only the first call counts.
  virtual void quit() = 0;
};

}  // namespace tessary::tray
