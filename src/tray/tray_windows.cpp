#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/handle_windows.h"
#include "platform/window_windows.h"
#include "tray/facility_windows.h"
#include "tray/shell_text.h"
#include "tray/tray.h"

namespace tessary::tray {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
// Other tasks' posts (a new snapshot, the end of the supervision loop).
constexpr UINT kWakeMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kRetryTimer = 1;
constexpr wchar_t kClassName[] = L"TessaryTrayWindow";

// The tray's failures have no one to go to but the developer's console.
void note(std::string_view what, const Error& e) {
  std::string line = "tray: " + std::string(what) + ": " + e.text() + "\n";
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The first image of an ICO file as an icon.
Expected<platform::UniqueIcon> iconFromICO(std::span<const std::uint8_t> ico) {
  constexpr std::size_t kHeader = 6, kEntry = 16;
  if (ico.size() < kHeader + kEntry || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0 ||
      (ico[4] == 0 && ico[5] == 0)) {
    return fail(Error::make("not an icon file"));
  }
  std::size_t size = le32(&ico[kHeader + 8]), offset = le32(&ico[kHeader + 12]);
  if (offset > ico.size() || size > ico.size() - offset || size == 0) {
    return fail(Error::make("icon image lies outside the file"));
  }
  SetLastError(0);
  HICON h = CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), static_cast<DWORD>(size), TRUE,
                                     0x00030000, 0, 0, LR_DEFAULTCOLOR);
  if (!h) return fail(failedCall(GetLastError()));
  return platform::UniqueIcon(h);
}

// Where other tasks post to the tray's window. It outlives the window, as
// the posters that hold it may; the lock is held only across PostMessageW,
// which never waits.
class Mailbox {
 public:
  void open(HWND window) {
    std::lock_guard lk(m_);
    window_ = window;
  }
  // No post reaches the window after this returns.
  void close() {
    std::lock_guard lk(m_);
    window_ = nullptr;
  }
  // At most one wake is on its way at a time: the window takes what was
  // posted only after it has let the next post through.
  void post() {
    std::lock_guard lk(m_);
    if (!window_ || pending_) return;
    pending_ = PostMessageW(window_, kWakeMessage, 0, 0) != 0;
  }
  void taken() {
    std::lock_guard lk(m_);
    pending_ = false;
  }

 private:
  std::mutex m_;
  HWND window_ = nullptr;
  bool pending_ = false;
};

class WindowsFacility final : public Facility, platform::WindowHandler {
 public:
  explicit WindowsFacility(NotifyIconCall notify) : notify_(std::move(notify)) {}
  Error run(Events& events) override;
  std::function<void()> poster() override {
    return [box = mailbox_] { box->post(); };
  }
  Error showIcon() override;
  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  ItemId addMenuItem(std::string_view title, std::string_view tooltip) override;
  void addSeparator() override;
  void setTitle(ItemId item, std::string_view title) override;
  void enable(ItemId item) override { setEnabled(item, true); }
  void disable(ItemId item) override { setEnabled(item, false); }
  void setTimer(std::optional<TimePoint> at) override;
  void quit() override;

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;
  // Adds or updates the icon with the current picture and tooltip. The
  // shell is not documented to leave an error code; a failure without one
  // says so.
  Error notify(DWORD action);
  // Adds the icon, or finds it there already: an add that timed out while
  // Explorer was busy may have gone through after all.
  Error add();
  void remove();
  void setEnabled(ItemId item, bool enabled);
  void showMenu(HWND hwnd);
  void timerCame();

  const NotifyIconCall notify_;
  const std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  // The rest belongs to the window's thread.
  Events* events_ = nullptr;  // while run serves the window
  platform::UniqueWindow window_;
  platform::UniqueMenu menu_;
  platform::UniqueIcon icon_;
  std::u16string tip_;
  bool shown_ = false;
  bool quitting_ = false;
  std::optional<TimePoint> timerAt_;
  UINT taskbarCreatedMessage_ = 0;
  ItemId nextItem_ = 1;  // command ids start at 1: TrackPopupMenu gives 0 for none
  std::vector<std::string> itemTooltips_;
  Event quit_;
};

Error WindowsFacility::run(Events& events) {
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  auto window = platform::CreateHiddenWindow(kClassName, L"Tessary", this);
  if (!window) return Error::wrap("tray window", window.error());
  // An elevated process hears no registered message from Explorer, which
  // runs with less, unless its window lets it through. Where this fails
  // only the re-created taskbar goes unheard, and the timer still tries.
  if (taskbarCreated != 0) ChangeWindowMessageFilterEx(window->get(), taskbarCreated, MSGFLT_ALLOW, nullptr);
  SetLastError(0);
  platform::UniqueMenu menu(CreatePopupMenu());
  if (!menu) return Error::wrap("tray menu", failedCall(GetLastError()));
  window_ = std::move(*window);
  menu_ = std::move(menu);
  taskbarCreatedMessage_ = taskbarCreated;
  mailbox_->open(window_.get());
  events_ = &events;
  events.ready();
  platform::PumpMessages(quit_);
  // Nothing reaches the tray any more; destroying the window runs its
  // handler, which now passes everything on to the system.
  events_ = nullptr;
  mailbox_->close();
  remove();
  KillTimer(window_.get(), kRetryTimer);
  window_.reset();
  menu_.reset();
  icon_.reset();
  return {};
}

Error WindowsFacility::showIcon() {
  if (quitting_) return Error::make("the tray has gone");
  if (shown_) return {};
  Error e = add();
  shown_ = !e;
  return e;
}

Error WindowsFacility::notify(DWORD action) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_.get();
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = kIconMessage;
  if (icon_) {
    nid.uFlags |= NIF_ICON;
    nid.hIcon = icon_.get();
  }
  std::memcpy(nid.szTip, tip_.c_str(), (tip_.size() + 1) * sizeof(char16_t));
  SetLastError(0);
  if (notify_ ? notify_(action, &nid) : Shell_NotifyIconW(action, &nid)) return {};
  return failedCall(GetLastError());
}

Error WindowsFacility::add() {
  Error added = notify(NIM_ADD);
  if (added && !notify(NIM_MODIFY)) return {};
  return added;
}

void WindowsFacility::remove() {
  if (!shown_) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_.get();
  nid.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  shown_ = false;
}

void WindowsFacility::setIcon(std::span<const std::uint8_t> ico) {
  auto made = iconFromICO(ico);
  if (!made) return note("set icon", made.error());
  // The shell keeps its own copy, so the icon it showed until now goes as
  // soon as the new one is in.
  platform::UniqueIcon old = std::exchange(icon_, std::move(*made));
  if (!shown_) return;
  if (Error e = notify(NIM_MODIFY)) note("set icon", e);
}

void WindowsFacility::setTooltip(std::string_view text) {
  auto tip = tooltipText(text);
  if (!tip) return note("set tooltip", tip.error());
  tip_ = std::move(*tip);
  if (!shown_) return;
  if (Error e = notify(NIM_MODIFY)) note("set tooltip", e);
}

ItemId WindowsFacility::addMenuItem(std::string_view title, std::string_view tooltip) {
  auto text = menuText(title);
  if (!text) text = std::u16string();
  ItemId id = nextItem_++;
  itemTooltips_.emplace_back(tooltip);
  SetLastError(0);
  if (!AppendMenuW(menu_.get(), MF_STRING, static_cast<UINT_PTR>(id), reinterpret_cast<const wchar_t*>(text->c_str()))) {
    note("add menu item", failedCall(GetLastError()));
  }
  return id;
}

void WindowsFacility::addSeparator() {
  SetLastError(0);
  if (!AppendMenuW(menu_.get(), MF_SEPARATOR, 0, nullptr)) note("add separator", failedCall(GetLastError()));
}

void WindowsFacility::setTitle(ItemId item, std::string_view title) {
  auto text = menuText(title);
  if (!text) return note("set menu title", text.error());
  MENUITEMINFOW mii{};
  mii.cbSize = sizeof mii;
  mii.fMask = MIIM_STRING;
  mii.dwTypeData = reinterpret_cast<wchar_t*>(text->data());
  SetLastError(0);
  if (!SetMenuItemInfoW(menu_.get(), static_cast<UINT>(item), FALSE, &mii)) {
    note("set menu title", failedCall(GetLastError()));
  }
}

void WindowsFacility::setEnabled(ItemId item, bool enabled) {
  if (EnableMenuItem(menu_.get(), static_cast<UINT>(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED)) == -1) {
    note(enabled ? "enable menu item" : "disable menu item", Error::make("no such item"));
  }
}

// The window's own timer: its WM_TIMER comes through an open menu's or
// box's message loop too.
void WindowsFacility::setTimer(std::optional<TimePoint> at) {
  timerAt_ = at;
  if (!at) {
    KillTimer(window_.get(), kRetryTimer);
    return;
  }
  UINT ms = std::min<std::uint32_t>(msUntil(*at), USER_TIMER_MAXIMUM);
  SetLastError(0);
  if (!SetTimer(window_.get(), kRetryTimer, ms, nullptr)) note("set timer", failedCall(GetLastError()));
}

void WindowsFacility::timerCame() {
  // The system's timers count in its own ticks and may come a little early
  // by the steady clock; those wait for the rest.
  if (!timerAt_ || Clock::now() < *timerAt_) {
    setTimer(timerAt_);
    return;
  }
  KillTimer(window_.get(), kRetryTimer);
  timerAt_.reset();
  events_->timer();
}

void WindowsFacility::quit() {
  if (quitting_) return;
  quitting_ = true;
  remove();
  setTimer(std::nullopt);
  // An open menu would hold the message loop until it closes.
  EndMenu();
  quit_.fire();
}

void WindowsFacility::showMenu(HWND hwnd) {
  POINT pt{};
  GetCursorPos(&pt);
  // Without being the foreground window the menu would not close when the
  // user clicks elsewhere; the WM_NULL afterwards lets a second click on
  // the icon open it again at once.
  SetForegroundWindow(hwnd);
  UINT cmd = static_cast<UINT>(
      TrackPopupMenu(menu_.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  // The menu's own loop served the thread meanwhile: the tray may have
  // gone.
  if (cmd != 0 && events_ && !quitting_) events_->clicked(static_cast<ItemId>(cmd));
}

LRESULT WindowsFacility::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    // taskkill sends WM_CLOSE to every top-level window; the program's stop
    // window hears it and stops the program, and the tray goes when the
    // program has stopped.
    return 0;
  }
  if (!events_) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == kWakeMessage) {
    mailbox_->taken();
    if (!quitting_) events_->posted();
    return 0;
  }
  if (msg == WM_TIMER && wp == kRetryTimer) {
    if (!quitting_) timerCame();
    return 0;
  }
  if (msg == kIconMessage) {
    UINT mouse = LOWORD(lp);
    if (!quitting_ && (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP)) showMenu(hwnd);
    return 0;
  }
  if (msg == taskbarCreatedMessage_ && msg != 0) {
    // Explorer started (again), so the notification area is new and empty.
    // An icon that was shown goes back in at once (the message also comes
    // without a restart, with the icon still there: then it is only
    // updated); one that is not in is the tray's to try.
    if (quitting_) return 0;
    if (shown_) {
      Error e = add();
      shown_ = !e;
      if (e) note("add icon again", e);
    }
    if (!shown_) events_->taskbarCreated();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

std::unique_ptr<Facility> makeWindowsFacility(NotifyIconCall notify) {
  return std::make_unique<WindowsFacility>(std::move(notify));
}

Error Run(const Options& o) {
  auto facility = makeWindowsFacility();
  // The quit question closes by itself once the program has stopped (by
  // taskkill, say, or the agent's request), so it cannot hold the tray.
  Desktop desktop{[](const std::string& target) { return platform::Open(target); },
                  [&o](const std::string& title, const std::string& text) {
                    return platform::Confirm(title, text, o.Done);
                  }};
  return Run(o, *facility, desktop);
}

}  // namespace tessary::tray
