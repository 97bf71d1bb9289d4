// stand-in.exe: a process that looks like a running supervisor to
// -stop-running and -status, without being one. The tests of those
// requests need its failures: a window that does not end on WM_CLOSE, a
// guard without a window, a window that comes late, a window that does not
// know the status request (as an older supervisor's).
//   --guard NAME      hold a mutex of that name, as the single-instance guard
//                     (owned by this user and open to this user alone, as
//                     the supervisor makes it)
//   --foreign-guard NAME  hold a mutex of that name as another user's
//                     process could: owned by the system account, which
//                     alone may use it, though anyone may read whose it is
//                     (Wine lets any process name any owner)
//   --window CLASS    make a hidden top-level window of that class
//   --after MS        ...MS milliseconds after starting
//   --on-close MODE   exit (default): end on WM_CLOSE; ignore: stay
// It writes "ready" once the guard is held (the window may come later),
// "window" once the window is there, then runs until it is ended.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "agent/program_io.h"

namespace {

bool gIgnoreClose = false;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    if (!gIgnoreClose) ExitProcess(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A mutex of that name with the descriptor given in SDDL; "me" in it
// stands for this user's SID.
bool holdMutex(const std::wstring& name, std::wstring sddl) {
  HANDLE token = nullptr;
  unsigned char buf[256];
  DWORD n = 0;
  wchar_t* sid = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid)) {
    return false;
  }
  for (auto at = sddl.find(L"me"); at != std::wstring::npos; at = sddl.find(L"me")) sddl.replace(at, 2, sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  return CreateMutexW(&sa, FALSE, name.c_str()) != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

void say(const char* line) {
  tessary::testagent::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::string(line) + "\r\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring guard, foreignGuard, cls;
  DWORD after = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::wstring opt = argv[i], value = argv[i + 1];
    if (opt == L"--guard") {
      guard = value;
    } else if (opt == L"--foreign-guard") {
      foreignGuard = value;
    } else if (opt == L"--window") {
      cls = value;
    } else if (opt == L"--after") {
      after = static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10));
    } else if (opt == L"--on-close") {
      gIgnoreClose = value == L"ignore";
    } else {
      std::fprintf(stderr, "stand-in: unknown option\n");
      return 2;
    }
  }
  if (!guard.empty() && !holdMutex(guard, L"O:meD:P(A;;GA;;;me)")) return 3;
  if (!foreignGuard.empty() && !holdMutex(foreignGuard, L"O:SYD:P(A;;GA;;;SY)(A;;0x120000;;;WD)")) return 3;
  say("ready");
  if (cls.empty()) {
    Sleep(INFINITE);
    return 0;
  }
  // The late window is what is under test, not a wait for anything.
  Sleep(after);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassExW(&wc)) return 4;
  if (!CreateWindowExW(WS_EX_TOOLWINDOW, cls.c_str(), L"stand-in", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                       wc.hInstance, nullptr)) {
    return 5;
  }
  say("window");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
