// terminal.exe: stands in for the terminal (a console window, as cmd has)
// that a person starts the supervisor from, so that a test can read what
// the program wrote on the terminal's screen. It makes a console of its
// own, starts the program as a terminal starts a windowed program, and
// when told, presses Ctrl+C once a text shows on the screen:
//
//   terminal SCREEN PIPED REDIRECT CTRL-C-WHEN COMMAND-LINE
//
// REDIRECT: "none" (the program's output is for the terminal) or "pipe"
// (its standard output and error go to a pipe, given in the start-up
// information as a terminal redirects them). CTRL-C-WHEN: a text, or "-"
// for no Ctrl+C. The screen and what came through the pipe are written to
// the files SCREEN and PIPED (UTF-8); the exit code is the program's, or
// 100 when the terminal itself failed (the reason on standard error). Its
// standard handles must be pipes or files, which its own console leaves
// alone.
#include <windows.h>

#include <cwchar>
#include <string>

#include "agent/program_io.h"

namespace {

using tessary::testagent::utf8;
using tessary::testagent::writeAll;
using tessary::testagent::writeFileAtomically;

// Everything on the screen so far, a line per row.
std::string screenText(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) return {};
  std::wstring all;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y && y < info.dwSize.Y; ++y) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD n = 0;
    ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &n);
    row.resize(n);
    row.erase(row.find_last_not_of(L' ') + 1);
    all += row + L"\n";
  }
  return utf8(all);
}

int failed(const std::string& what) {
  writeAll(GetStdHandle(STD_ERROR_HANDLE), "terminal: " + what + " (" + std::to_string(GetLastError()) + ")\n");
  return 100;
}

BOOL WINAPI ignoreCtrlC(DWORD event) { return event == CTRL_C_EVENT; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) return failed("usage: terminal SCREEN PIPED REDIRECT CTRL-C-WHEN COMMAND-LINE");
  const std::wstring redirect = argv[3], ctrlCWhen = argv[4];
  std::wstring command = argv[5];
  // Everything here is bounded; the test that started this waits longer.
  const ULONGLONG deadline = GetTickCount64() + 15000;

  // A console of its own, with a screen to read; the standard handles the
  // test gave stay.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
         err = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  if (!AllocConsole()) return failed("AllocConsole");
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return failed("open CONOUT$");

  HANDLE read = nullptr, write = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (redirect != L"none") {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) return failed("CreatePipe");
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = write;
  }
  // Windows gives a windowed program no console, and no standard handles
  // unless the terminal passes some. Wine would hand it the terminal's
  // console from the start; DETACHED_PROCESS (which Windows ignores for
  // windowed programs) makes Wine start it as Windows does.
  PROCESS_INFORMATION pi{};
  BOOL made = CreateProcessW(nullptr, command.data(), nullptr, nullptr, write != nullptr, DETACHED_PROCESS, nullptr,
                             nullptr, &si, &pi);
  if (write) CloseHandle(write);
  if (!made) return failed("CreateProcessW");
  CloseHandle(pi.hThread);

  if (ctrlCWhen != L"-") {
    // A screen changes without an event to wait on: look every 50 ms.
    const std::string text = utf8(ctrlCWhen);
    while (screenText(screen).find(text) == std::string::npos && GetTickCount64() < deadline &&
           WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    }
    SetConsoleCtrlHandler(ignoreCtrlC, TRUE);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return failed("GenerateConsoleCtrlEvent");
  }
  ULONGLONG now = GetTickCount64();
  DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
  if (WaitForSingleObject(pi.hProcess, left) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    return failed("the program did not end");
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);

  std::string piped;
  char buf[4096];
  DWORD n = 0;
  while (read && ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) piped.append(buf, n);
  if (std::string e = writeFileAtomically(argv[1], screenText(screen)); !e.empty()) return failed(e);
  if (std::string e = writeFileAtomically(argv[2], piped); !e.empty()) return failed(e);
  return static_cast<int>(code);
}
