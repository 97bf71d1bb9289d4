// test-agent.exe: the stand-in agent that tests launch for real.
//
// It runs its commands in the order given and then exits with code 0:
//   --stdout TEXT         write TEXT to standard output (unbuffered)
//   --say TEXT            write TEXT and a line end to standard output
//   --stderr TEXT         write TEXT to standard error (unbuffered)
//   --record FILE         write argv, working folder and environment to FILE
//   --spawn-child FILE    start a copy of itself that waits until killed and
//                         shares this one's output; write its pid to FILE
//   --wait-file FILE      wait until FILE exists
//   --flood TEXT          write TEXT to standard output again and again until
//                         a write fails, then go on
//   --copy-stdin          copy standard input to standard output until its end
//   --close-output        close standard output and standard error
//   --wait                wait until killed
//   --sleep MS            do nothing for MS milliseconds
//   --exit N              exit at once with code N (decimal or 0x hex, up to
//                         0xFFFFFFFF)
//   --                    stop: the remaining arguments are only data (for
//                         tests of how arguments arrive)
// Files are written under a temporary name and renamed, so a test that sees
// a file never reads half of it. A command that fails writes a line to
// standard error and exits with code 250. Single-threaded.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/program_io.h"
#include "agent/record.h"

namespace {

using tessary::testagent::utf8;
using tessary::testagent::writeAll;

constexpr UINT kFailure = 250;

[[noreturn]] void die(const std::string& what) {
  writeAll(GetStdHandle(STD_ERROR_HANDLE), "test-agent: " + what + "\n");
  ExitProcess(kFailure);
}

std::wstring ownPath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) die("own path");
  return std::wstring(buf.data(), n);
}

void writeFileAtomically(const std::wstring& path, const std::string& data) {
  if (std::string failed = tessary::testagent::writeFileAtomically(path, data); !failed.empty()) die(failed);
}

struct Agent {
  std::vector<std::wstring> argv;  // as the system splits the command line
};

void writeStdout(Agent&, const std::wstring& text) {
  if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), utf8(text))) die("write stdout");
}

// A whole line, so a log or terminal shows one line per message.
void sayLine(Agent& a, const std::wstring& text) { writeStdout(a, text + L"\r\n"); }

void writeStderr(Agent&, const std::wstring& text) {
  if (!writeAll(GetStdHandle(STD_ERROR_HANDLE), utf8(text))) die("write stderr");
}

void flood(Agent&, const std::wstring& text) {
  std::string data = utf8(text);
  while (writeAll(GetStdHandle(STD_OUTPUT_HANDLE), data)) {
  }
}

void copyStdin(Agent&, const std::wstring&) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &n, nullptr) && n > 0) {
    if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::string(buf, n))) die("write stdout");
  }
}

void record(Agent& a, const std::wstring& file) {
  tessary::testagent::Record r = tessary::testagent::describeSelf(a.argv);
  if (r.cwd.empty()) die("current folder");
  writeFileAtomically(file, tessary::testagent::formatRecord(r));
}

void spawnChild(Agent&, const std::wstring& pidFile) {
  std::wstring exe = ownPath();
  std::wstring cmd = L"\"" + exe + L"\" --wait";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // The child shares this agent's output, as a real agent's helper would.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    die("spawn child: error " + std::to_string(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  writeFileAtomically(pidFile, std::to_string(pi.dwProcessId));
}

void waitFile(Agent&, const std::wstring& file) {
  std::wstring dir = file;
  std::size_t slash = dir.find_last_of(L"\\/");
  dir = slash == std::wstring::npos ? L"." : dir.substr(0, slash + 1);
  HANDLE change = FindFirstChangeNotificationW(dir.c_str(), FALSE,
                                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (change == INVALID_HANDLE_VALUE) die("watch " + utf8(dir));
  // The notification wakes us at once; the one-second period only covers a
  // change notification that never comes.
  while (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WaitForSingleObject(change, 1000);
    FindNextChangeNotification(change);
  }
  FindCloseChangeNotification(change);
}

void closeOutput(Agent&, const std::wstring&) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  CloseHandle(out);
  if (err != out) CloseHandle(err);
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

void waitForever(Agent&, const std::wstring&) {
  for (;;) Sleep(INFINITE);
}

// Pretends to work for a while (the demo's agent crashes after a few
// seconds of it).
void sleepFor(Agent&, const std::wstring& text) {
  wchar_t* end = nullptr;
  unsigned long ms = std::wcstoul(text.c_str(), &end, 10);
  if (text.empty() || *end != L'\0') die("bad sleep time " + utf8(text));
  Sleep(static_cast<DWORD>(ms));
}

void exitWith(Agent&, const std::wstring& text) {
  const wchar_t* s = text.c_str();
  int base = 10;
  if (text.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) {
    s += 2;
    base = 16;
  }
  std::uint64_t v = 0;
  for (; *s != L'\0'; ++s) {
    int d = (*s >= L'0' && *s <= L'9')   ? *s - L'0'
            : (*s >= L'a' && *s <= L'f') ? *s - L'a' + 10
            : (*s >= L'A' && *s <= L'F') ? *s - L'A' + 10
                                         : 99;
    if (d >= base) die("bad exit code " + utf8(text));
    v = v * base + d;
    if (v > 0xFFFFFFFFull) die("exit code out of range " + utf8(text));
  }
  if (text.empty() || (base == 16 && text.size() == 2)) die("bad exit code");
  ExitProcess(static_cast<UINT>(v));
}

struct Command {
  const wchar_t* name;
  bool takesValue;
  void (*run)(Agent&, const std::wstring& value);
};

constexpr Command kCommands[] = {
    {L"--stdout", true, writeStdout},   {L"--stderr", true, writeStderr},
    {L"--record", true, record},        {L"--spawn-child", true, spawnChild},
    {L"--wait-file", true, waitFile},   {L"--close-output", false, closeOutput},
    {L"--wait", false, waitForever},    {L"--exit", true, exitWith},
    {L"--flood", true, flood},          {L"--copy-stdin", false, copyStdin},
    {L"--sleep", true, sleepFor},       {L"--say", true, sayLine},
};

}  // namespace

int main() {
  Agent agent;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) die("command line");
  for (int i = 0; i < argc; ++i) agent.argv.emplace_back(argv[i]);
  LocalFree(argv);

  for (std::size_t i = 1; i < agent.argv.size(); ++i) {
    if (agent.argv[i] == L"--") break;
    const Command* cmd = nullptr;
    for (const auto& c : kCommands) {
      if (agent.argv[i] == c.name) cmd = &c;
    }
    if (cmd == nullptr) die("unknown command " + utf8(agent.argv[i]));
    std::wstring value;
    if (cmd->takesValue) {
      if (i + 1 >= agent.argv.size()) die(utf8(agent.argv[i]) + " needs a value");
      value = agent.argv[++i];
    }
    cmd->run(agent, value);
  }
  return 0;
}
