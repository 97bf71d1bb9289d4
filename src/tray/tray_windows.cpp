#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>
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
constexpr UINT kIconId = 1;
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

class WindowsFacility final : public Facility, platform::WindowHandler {
 public:
  explicit WindowsFacility(NotifyIconCall notify) : notify_(std::move(notify)) {}
  Error run(const std::function<void()>& onReady, const std::function<void()>& onExit) override;
  Error showIcon() override;
  Slot<bool>& taskbarCreated() override { return taskbarCreated_; }
  void setIcon(std::span<const std::uint8_t> ico) override;
  void setTooltip(std::string_view text) override;
  ItemId addMenuItem(std::string_view title, std::string_view tooltip) override;
  void addSeparator() override;
  void setTitle(ItemId item, std::string_view title) override;
  void enable(ItemId item) override { setEnabled(item, true); }
  void disable(ItemId item) override { setEnabled(item, false); }
  Clicks& clicks() override { return clicks_; }
  void quit() override;

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;
  // Adds or updates the icon with the current picture and tooltip. The
  // shell is not documented to leave an error code; a failure without one
  // says so.
  // Under mu_: the shell only posts back to our window, never sends, so
  // holding the lock across the call cannot block the window's thread for
  // long.
  Error notifyLocked(DWORD action);
  // Adds the icon, or finds it there already: an add that timed out while
  // Explorer was busy may have gone through after all.
  Error addLocked();
  void removeLocked();
  void setEnabled(ItemId item, bool enabled);
  void showMenu(HWND hwnd);

  const NotifyIconCall notify_;
  std::mutex mu_;  // everything below but the clicks and the quit signal
  platform::UniqueWindow window_;
  platform::UniqueMenu menu_;
  platform::UniqueIcon icon_;
  std::u16string tip_;
  bool shown_ = false;
  bool quitting_ = false;
  UINT taskbarCreatedMessage_ = 0;
  ItemId nextItem_ = 1;  // command ids start at 1: TrackPopupMenu gives 0 for none
  std::vector<std::string> itemTooltips_;
  Clicks clicks_;
  Slot<bool> taskbarCreated_;
  Event quit_;
};

Error WindowsFacility::run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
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
  {
    std::lock_guard lk(mu_);
    std::swap(window_, *window);
    std::swap(menu_, menu);
    taskbarCreatedMessage_ = taskbarCreated;
  }
  onReady();
  platform::PumpMessages(quit_);
  {
    std::lock_guard lk(mu_);
    removeLocked();
    // Destroyed below, outside the lock: destroying a window runs its
    // handler.
    std::swap(window_, *window);
    std::swap(menu_, menu);
    icon_.reset();
  }
  window->reset();
  onExit();
  return {};
}

Error WindowsFacility::showIcon() {
  std::lock_guard lk(mu_);
  if (quitting_) return Error::make("the tray has gone");
  if (shown_) return {};
  Error e = addLocked();
  shown_ = !e;
  return e;
}

Error WindowsFacility::notifyLocked(DWORD action) {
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

Error WindowsFacility::addLocked() {
  Error added = notifyLocked(NIM_ADD);
  if (added && !notifyLocked(NIM_MODIFY)) return {};
  return added;
}

void WindowsFacility::removeLocked() {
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
  std::lock_guard lk(mu_);
  // The shell keeps its own copy, so the icon it showed until now goes as
  // soon as the new one is in.
  platform::UniqueIcon old = std::exchange(icon_, std::move(*made));
  if (!shown_) return;
  if (Error e = notifyLocked(NIM_MODIFY)) note("set icon", e);
}

void WindowsFacility::setTooltip(std::string_view text) {
  auto tip = tooltipText(text);
  if (!tip) return note("set tooltip", tip.error());
  std::lock_guard lk(mu_);
  tip_ = std::move(*tip);
  if (!shown_) return;
  if (Error e = notifyLocked(NIM_MODIFY)) note("set tooltip", e);
}

ItemId WindowsFacility::addMenuItem(std::string_view title, std::string_view tooltip) {
  auto text = menuText(title);
  if (!text) text = std::u16string();
  std::lock_guard lk(mu_);
  ItemId id = nextItem_++;
  itemTooltips_.emplace_back(tooltip);
  SetLastError(0);
  if (!AppendMenuW(menu_.get(), MF_STRING, static_cast<UINT_PTR>(id), reinterpret_cast<const wchar_t*>(text->c_str()))) {
    note("add menu item", failedCall(GetLastError()));
  }
  return id;
}

void WindowsFacility::addSeparator() {
  std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
  SetLastError(0);
  if (!SetMenuItemInfoW(menu_.get(), static_cast<UINT>(item), FALSE, &mii)) {
    note("set menu title", failedCall(GetLastError()));
  }
}

void WindowsFacility::setEnabled(ItemId item, bool enabled) {
  std::lock_guard lk(mu_);
  if (EnableMenuItem(menu_.get(), static_cast<UINT>(item), MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED)) == -1) {
    note(enabled ? "enable menu item" : "disable menu item", Error::make("no such item"));
  }
}

void WindowsFacility::quit() {
  HWND hwnd = nullptr;
  {
    std::lock_guard lk(mu_);
    if (quitting_) return;
    quitting_ = true;
    removeLocked();
    hwnd = window_.get();
  }
  // An open menu would hold the message loop until it closes.
  if (hwnd) PostMessageW(hwnd, WM_CANCELMODE, 0, 0);
  quit_.fire();
}

void WindowsFacility::showMenu(HWND hwnd) {
  HMENU menu = nullptr;
  {
    std::lock_guard lk(mu_);
    menu = menu_.get();
  }
  POINT pt{};
  GetCursorPos(&pt);
  // Without being the foreground window the menu would not close when the
  // user clicks elsewhere; the WM_NULL afterwards lets a second click on
  // the icon open it again at once.
  SetForegroundWindow(hwnd);
  UINT cmd = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  if (cmd != 0) clicks_.offer(static_cast<ItemId>(cmd));
}

LRESULT WindowsFacility::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kIconMessage) {
    UINT mouse = LOWORD(lp);
    if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP) showMenu(hwnd);
    return 0;
  }
  if (msg == taskbarCreatedMessage_ && msg != 0) {
    // Explorer started (again), so the notification area is new and empty.
    // An icon that was shown goes back in at once (the message also comes
    // without a restart, with the icon still there: then it is only
    // updated); one that is not in is the tray's loop's to try.
    bool missing = false;
    {
      std::lock_guard lk(mu_);
      if (quitting_) return 0;
      if (shown_) {
        Error e = addLocked();
        shown_ = !e;
        if (e) note("add icon again", e);
      }
      missing = !shown_;
    }
    if (missing) taskbarCreated_.putNewest(true);
    return 0;
  }
  if (msg == WM_CLOSE) {
    // taskkill sends WM_CLOSE to every top-level window; the program's stop
    // window hears it and stops the program, and the tray goes when the
    // program has stopped.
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
