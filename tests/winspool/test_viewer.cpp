// test-viewer.exe: stands in for SumatraPDF.exe in the Windows tests (the
// build puts it at bin\SumatraPDF.exe beside the test program). It takes
// its orders from the environment, which it inherits from the test:
//   TESSARY_VIEWER_RECORD=FILE   write argv, working folder and environment
//                                to FILE (agent/record.h format), and the
//                                STARTUPINFO flags and show-window value to
//                                FILE.startup as "FLAGS SHOW"
//   TESSARY_VIEWER_STDOUT=TEXT   write TEXT to standard output
//   TESSARY_VIEWER_STDERR=TEXT   write TEXT and a line end to standard error
//   TESSARY_VIEWER_HANG=FILE     start a copy of itself that waits until
//                                killed, write its pid to FILE and our own
//                                to FILE.viewer, then wait until killed too
//   TESSARY_VIEWER_HOLD=FILE     start a copy of itself that keeps our
//                                standard output and error open and waits
//                                until killed, write its pid to FILE, then
//                                go on (and exit)
//   TESSARY_VIEWER_EXIT=N        exit with code N (decimal); 0 otherwise
// Files are written under a temporary name and renamed, so a reader never
// sees half of one. Single-threaded.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "agent/program_io.h"
#include "agent/record.h"

namespace {

using tessary::testagent::utf8;

using tessary::testagent::envVar;

void writeAll(HANDLE h, const std::string& data) {
  if (!tessary::testagent::writeAll(h, data)) ExitProcess(251);
}

void writeFileAtomically(const std::wstring& path, const std::string& data) {
  if (!tessary::testagent::writeFileAtomically(path, data).empty()) ExitProcess(252);
}

void record(const std::wstring& file) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  GetStartupInfoW(&si);
  writeFileAtomically(file + L".startup", std::to_string(si.dwFlags) + " " + std::to_string(si.wShowWindow));
  writeFileAtomically(file, tessary::testagent::formatRecord(tessary::testagent::describeSelf(args)));
}

// Starts a copy of this program that only waits until killed; with
// `inherit`, it shares our standard output and error.
PROCESS_INFORMATION startWaiter(bool inherit) {
  std::vector<wchar_t> self(32768);
  GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  // The child only waits: it must not see our orders.
  SetEnvironmentVariableW(L"TESSARY_VIEWER_HANG", nullptr);
  SetEnvironmentVariableW(L"TESSARY_VIEWER_HOLD", nullptr);
  SetEnvironmentVariableW(L"TESSARY_VIEWER_RECORD", nullptr);
  SetEnvironmentVariableW(L"TESSARY_VIEWER_WAIT", L"1");
  std::wstring cmd = L"\"" + std::wstring(self.data()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (inherit) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.data(), cmd.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &si, &pi)) {
    ExitProcess(254);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetEnvironmentVariableW(L"TESSARY_VIEWER_WAIT", nullptr);
  return pi;
}

[[noreturn]] void hang(const std::wstring& pidFile) {
  PROCESS_INFORMATION pi = startWaiter(false);
  writeFileAtomically(pidFile + L".viewer", std::to_string(GetCurrentProcessId()));
  writeFileAtomically(pidFile, std::to_string(pi.dwProcessId));
  for (;;) Sleep(INFINITE);
}

void hold(const std::wstring& pidFile) {
  PROCESS_INFORMATION pi = startWaiter(true);
  writeFileAtomically(pidFile, std::to_string(pi.dwProcessId));
}

}  // namespace

int main() {
  if (!envVar(L"TESSARY_VIEWER_WAIT").empty()) {
    for (;;) Sleep(INFINITE);
  }
  if (auto file = envVar(L"TESSARY_VIEWER_RECORD"); !file.empty()) record(file);
  if (auto text = envVar(L"TESSARY_VIEWER_STDOUT"); !text.empty()) writeAll(GetStdHandle(STD_OUTPUT_HANDLE), utf8(text));
  if (auto text = envVar(L"TESSARY_VIEWER_STDERR"); !text.empty()) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), utf8(text) + "\r\n");
  }
  if (auto pidFile = envVar(L"TESSARY_VIEWER_HANG"); !pidFile.empty()) hang(pidFile);
  if (auto pidFile = envVar(L"TESSARY_VIEWER_HOLD"); !pidFile.empty()) hold(pidFile);
  return static_cast<int>(std::wcstoul(envVar(L"TESSARY_VIEWER_EXIT").c_str(), nullptr, 10));
}
