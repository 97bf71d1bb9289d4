// The system-tray facility: what the tray asks of the desktop's
// notification area, behind an interface so that the tray is tested
// natively with a fake and runs on Windows with the Win32 one
// (facility_windows.h).
//
// The facility has a window, and the tray lives on the thread that serves
// it: run serves that thread's messages and calls the tray's Events there;
// every other operation is called from there too, so the icon and the menu
// belong to that one thread and need no lock. Other tasks reach the tray
// only through the poster, which wakes the window's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessary::tray {

using ItemId = int;

// What the facility tells the tray, on the window's thread. An open menu
// or question box serves the thread's messages while it waits for the
// user, so one of these may come while another has not yet returned.
class Events {
 public:
  // The window and the menu exist: icon and menu can be filled. Once,
  // first; it must return promptly.
  virtual void ready() = 0;
  // A poster was called. Several calls before this runs may come as one.
  virtual void posted() = 0;
  // The user chose a menu item.
  virtual void clicked(ItemId item) = 0;
  // The system announced a new taskbar ("TaskbarCreated") while the icon
  // was not in the notification area: the moment to try showIcon again.
  virtual void taskbarCreated() = 0;
  // The time given to setTimer has come.
  virtual void timer() = 0;

 protected:
  ~Events() = default;
};

class Facility {
 public:
  virtual ~Facility() = default;

  // Makes what the tray needs besides the icon (its window and menu) and
  // serves the calling thread's messages, calling events there, until
  // quit; events.ready comes first. The icon itself appears with showIcon.
  // When the window or menu cannot be made it returns the error at once
  // and calls nothing.
  virtual Error run(Events& events) = 0;

  // A call that any task may make at any time, also once the facility has
  // gone (it then does nothing): it asks the window's thread to call
  // events.posted soon. Valid from ready on.
  virtual std::function<void()> poster() = 0;

  // The rest only on the window's thread, from ready on.

  // Puts the icon into the notification area with the picture and tooltip
  // set so far, or does nothing when it is there already. Fails while the
  // notification area cannot take it (at log-on Explorer may still be
  // starting; a desktop may have none). Once the icon is in, later pictures
  // and tooltips update it, and a re-created taskbar gets it again without
  // being asked.
  virtual Error showIcon() = 0;

  // A single-image ICO file's bytes.
  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  // The icon's hover text; cut to what the notification area holds.
  virtual void setTooltip(std::string_view text) = 0;
  // Appends an enabled item at the bottom of the menu. The tooltip (empty
  // for none) stays with the item; a menu may not display it.
  virtual ItemId addMenuItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void addSeparator() = 0;
  // Each change shows at once, in an open menu too.
  virtual void setTitle(ItemId item, std::string_view title) = 0;
  virtual void enable(ItemId item) = 0;
  virtual void disable(ItemId item) = 0;
  // events.timer comes once, at `at` or a little after; a later call
  // replaces the time, and none cancels it.
  virtual void setTimer(std::optional<TimePoint> at) = 0;
  // Removes the icon, closes an open menu and makes run return once the
  // event being handled has returned; only the first call counts.
  virtual void quit() = 0;
};

}  // namespace tessary::tray
