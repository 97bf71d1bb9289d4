// What another process's window says of itself, for the test programs that
// look at the real program's windows (tray-probe.exe, package-probe.exe).
// Windows only.
#pragma once

#include <windows.h>

#include <iterator>
#include <string>

namespace tessary::testagent {

// Asked of the window itself: GetWindowTextW gives only the stored caption
// of another process's window, while a tooltip or a static control answers
// WM_GETTEXT with what it shows.
inline std::wstring text(HWND h) {
  wchar_t buf[1024];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &n)) {
    return {};
  }
  return std::wstring(buf, n);
}

inline std::wstring className(HWND h) {
  wchar_t buf[256];
  int n = GetClassNameW(h, buf, static_cast<int>(std::size(buf)));
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace tessary::testagent
