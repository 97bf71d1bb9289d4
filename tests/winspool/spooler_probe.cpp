// spooler-probe.exe: loads winspool.drv and writes the full path of the
// one that was loaded to standard output. Without arguments it loads it
// through the program's spooler binding (by listing the printers); with
// "plain" through LoadLibraryW, as a program that takes the first library
// of that name on the search path would. Exit code 0 with the path, 2 when
// no winspool.drv is loaded. Single-threaded.
#include <windows.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "winspool/printers.h"
#include "winspool/spooler_windows.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "plain") == 0) {
    ::LoadLibraryW(L"winspool.drv");
  } else {
    (void)tessary::winspool::EnumPrinters(tessary::winspool::winspoolDrv());
  }
  HMODULE m = ::GetModuleHandleW(L"winspool.drv");
  if (m == nullptr) return 2;
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(m, path.data(), static_cast<DWORD>(path.size())));
  std::string out = tessary::fromWide(path) + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  return 0;
}
