// The entry point of the windowed program: the command line comes from the
// system as UTF-16 and is handed on as UTF-8.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/text.h"
#include "startup.h"
#include "version.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything else loads: every library the program or the system
  // loads for it later comes from the system folder, never from the
  // program's folder, the working folder or the path, where a library of
  // the same name could be put. (The program imports nothing but KnownDLLs,
  // which the system maps from its own copies before this runs.)
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  int argc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> argv;
  for (int i = 0; wargv && i < argc; ++i) argv.push_back(tessary::fromWide(wargv[i]));
  if (wargv) LocalFree(wargv);
  try {
    return tessary::app::runProgram(argv, TESSARY_VERSION_TEXT);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-supervisor: %s\n", e.what());
    return 1;
  }
}
