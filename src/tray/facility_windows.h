// The Win32 notification-area facility: a hidden top-level window owning a
// Shell_NotifyIconW icon and a popup menu, on the thread that calls run
// (the main thread, whose message loop also serves the program's other
// windows). Windows only.
//
// A left or right click on the icon opens the menu at the pointer. The
// icon goes in when the tray asks (showIcon), which fails while Explorer
// is still starting; once in, it is added again by itself when Explorer
// restarts ("TaskbarCreated"), and a taskbar that comes while it is not in
// is passed on to the tray. Other tasks' posts come to the window as a
// message of the application's, at most one on its way at a time, and the
// tray's timer is the window's. Failures of single updates are noted on
// standard error; the tray carries on.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>

#include "tray/facility.h"

namespace tessary::tray {

// The shell's notification-area call, Shell_NotifyIconW when empty. Tests
// pass one that refuses at first, as the shell does while Explorer starts
// at log-on, which Wine's never does.
using NotifyIconCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

std::unique_ptr<Facility> makeWindowsFacility(NotifyIconCall notify = nullptr);

}  // namespace tessary::tray
