// make-icon: writes the program's file icon (what Explorer and a desktop
// shortcut show), the tray's gray icon made by the tray's own drawing code,
// so there is one source for the picture. Run by the build on the build
// machine.
#include <cstdio>

#include "tray/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-icon OUTPUT.ico\n");
    return 2;
  }
  tessary::tray::Bytes ico = tessary::tray::icon(tessary::tray::gray);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(ico.data(), 1, ico.size(), f) == ico.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::perror(argv[1]);
  return ok ? 0 : 1;
}
