// tray-probe.exe: what a test on the Linux side cannot see from outside
// Wine, read through the Win32 calls any other program could make. One
// command per run, its answer on standard output, exit code 0 when it
// found what was asked:
//   windows PID            every top-level window of the process:
//                          "class|title|visible|left top right bottom"
//   tooltip                the text of each visible tooltip window
//   dialog PID TITLE       the message box of the process with that title:
//                          "box=left top right bottom", "text=…", then
//                          "button=ID|left top right bottom"
//   menu PID               the open popup menu's screen rectangle
//   commandline TITLE      the command line of the process that shows a
//                          visible top-level window with that title
//   taskbar-created PID new|same
//                          what a restarted Explorer does: "new" first
//                          removes the process's notification icon (a new
//                          notification area does not know it), then
//                          "TaskbarCreated" goes to every top-level window
//   end TITLE              ends the processes that show a visible
//                          top-level window with that title
#include <windows.h>
#include <winternl.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/program_io.h"
#include "agent/window_text.h"

namespace {

using tessary::testagent::utf8;

using tessary::testagent::text;
using tessary::testagent::className;

// One line per value; line feeds inside a text become "\n".
void say(const std::string& line) {
  std::string out;
  for (char c : line) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::printf("%s\n", out.c_str());
}

std::string rectText(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
         std::to_string(r.bottom);
}

std::vector<HWND> topLevel(DWORD pid) {
  struct Find {
    DWORD pid;
    std::vector<HWND> found;
  } find{pid, {}};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        if (f->pid == 0 || owner == f->pid) f->found.push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

int windows(DWORD pid) {
  auto all = topLevel(pid);
  for (HWND h : all) {
    say(utf8(className(h)) + "|" + utf8(text(h)) + "|" + (IsWindowVisible(h) ? "1" : "0") + "|" + rectText(h));
  }
  return all.empty() ? 1 : 0;
}

int tooltip() {
  int found = 0;
  for (HWND h : topLevel(0)) {
    if (className(h) == L"tooltips_class32" && IsWindowVisible(h)) {
      say(utf8(text(h)));
      ++found;
    }
  }
  return found ? 0 : 1;
}

int dialog(DWORD pid, const std::wstring& title) {
  for (HWND h : topLevel(pid)) {
    if (className(h) != L"#32770" || text(h) != title || !IsWindowVisible(h)) continue;
    // The message is the static control that holds the longest text.
    std::wstring message;
    for (HWND c = GetWindow(h, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      if (className(c) == L"Static" && text(c).size() > message.size()) message = text(c);
    }
    say("box=" + rectText(h));
    say("text=" + utf8(message));
    for (int id : {IDYES, IDNO, IDOK, IDCANCEL}) {
      if (HWND b = GetDlgItem(h, id); b && IsWindowVisible(b)) say("button=" + std::to_string(id) + "|" + rectText(b));
    }
    return 0;
  }
  return 1;
}

int menu(DWORD pid) {
  for (HWND h : topLevel(pid)) {
    if (className(h) == L"#32768" && IsWindowVisible(h)) {
      say(rectText(h));
      return 0;
    }
  }
  return 1;
}

std::vector<HWND> titled(const std::wstring& title) {
  std::vector<HWND> out;
  for (HWND h : topLevel(0)) {
    if (IsWindowVisible(h) && text(h) == title) out.push_back(h);
  }
  return out;
}

// Read from the process's own parameters block, as a debugger would.
std::wstring commandLineOf(DWORD pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!p) return {};
  PROCESS_BASIC_INFORMATION pbi{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  std::wstring out;
  if (::NtQueryInformationProcess(p, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) == 0 &&
      ReadProcessMemory(p, pbi.PebBaseAddress, &peb, sizeof peb, nullptr) &&
      ReadProcessMemory(p, peb.ProcessParameters, &params, sizeof params, nullptr)) {
    out.resize(params.CommandLine.Length / sizeof(wchar_t));
    if (!ReadProcessMemory(p, params.CommandLine.Buffer, out.data(), params.CommandLine.Length, nullptr)) out.clear();
  }
  CloseHandle(p);
  return out;
}

int commandLine(const std::wstring& title) {
  for (HWND h : titled(title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (auto cmd = commandLineOf(pid); !cmd.empty()) {
      say(utf8(cmd));
      return 0;
    }
  }
  return 1;
}

int taskbarCreated(DWORD pid, const std::wstring& how) {
  if (how == L"new") {
    HWND tray = nullptr;
    for (HWND h : topLevel(pid)) {
      if (className(h) == L"TessaryTrayWindow") tray = h;
    }
    if (!tray) return 1;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = 1;
    if (!Shell_NotifyIconW(NIM_DELETE, &nid)) return 1;
  } else if (how != L"same") {
    return 2;
  }
  return PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0) ? 0 : 1;
}

int end(const std::wstring& title) {
  auto found = titled(title);
  for (HWND h : found) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      TerminateProcess(p, 1);
      CloseHandle(p);
    }
  }
  return found.empty() ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring cmd = argc > 1 ? argv[1] : L"";
  DWORD pid = argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : 0;
  if (cmd == L"windows" && argc == 3) return windows(pid);
  if (cmd == L"tooltip" && argc == 2) return tooltip();
  if (cmd == L"dialog" && argc == 4) return dialog(pid, argv[3]);
  if (cmd == L"menu" && argc == 3) return menu(pid);
  if (cmd == L"commandline" && argc == 3) return commandLine(argv[2]);
  if (cmd == L"taskbar-created" && argc == 4) return taskbarCreated(pid, argv[3]);
  if (cmd == L"end" && argc == 3) return end(argv[2]);
  std::fprintf(stderr, "usage: tray-probe windows|tooltip|dialog|menu|commandline|taskbar-created|end …\n");
  return 2;
}
