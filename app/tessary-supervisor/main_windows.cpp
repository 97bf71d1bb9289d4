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
