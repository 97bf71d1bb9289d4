#include "platform/desktop.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <memory>
#include <mutex>

#include "base/text.h"
#include "platform/handle_windows.h"

namespace tessary::platform {

namespace {

// A question being asked on this thread: the box, once the system made
// it, and whether it is to be closed.
struct Asking {
  std::mutex m;
  HWND box = nullptr;
  bool dismissed = false;

  // Closes the box the way its No button does.
  void closeLocked() {
    if (box) PostMessageW(box, WM_COMMAND, IDNO, 0);
  }
};

thread_local Asking* tAsking = nullptr;

// Sees the box when it is activated, the first moment its handle is known,
// so a dismissal that came before it existed still closes it.
LRESULT CALLBACK askingHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE && tAsking) {
    std::lock_guard lk(tAsking->m);
    if (!tAsking->box) {
      tAsking->box = reinterpret_cast<HWND>(wp);
      if (tAsking->dismissed) tAsking->closeLocked();
    }
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

Error Open(std::string_view target) {
  auto file = toWide(target);
  if (!file) return file.error();
  // The shell may hand the work to COM extensions, which need COM on the
  // calling thread; a thread that already has it keeps its own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (r > 32) return {};
  return Error::system(code != 0 ? code : static_cast<DWORD>(r));
}

bool Confirm(std::string_view title, std::string_view text, const Event* dismiss) {
  auto caption = toWide(title);
  auto message = toWide(text);
  if (!caption || !message) return false;
  constexpr UINT kStyle = MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND;
  if (!dismiss) return MessageBoxW(nullptr, message->c_str(), caption->c_str(), kStyle) == IDYES;
  if (dismiss->fired()) return false;

  // Shared with the watcher, which may run once more after unwatching.
  auto asking = std::make_shared<Asking>();
  UniqueHook hook(SetWindowsHookExW(WH_CBT, askingHook, nullptr, GetCurrentThreadId()));
  tAsking = asking.get();
  auto watch = dismiss->watch([asking] {
    std::lock_guard lk(asking->m);
    asking->dismissed = true;
    asking->closeLocked();
  });
  if (dismiss->fired()) {
    std::lock_guard lk(asking->m);
    asking->dismissed = true;
  }
  int answer = MessageBoxW(nullptr, message->c_str(), caption->c_str(), kStyle);
  dismiss->unwatch(watch);
  tAsking = nullptr;
  return answer == IDYES;
}

}  // namespace tessary::platform
