// Document printing through the outside viewer, bin\SumatraPDF.exe beside
// the program, launched through the platform's one launch path (no shell)
// and given a time limit. Blocks the calling task until the viewer ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tessary::winspool {

// What SystemPrint asks of the file system. Safe from any task.
class Files {
 public:
  virtual ~Files() = default;
  // The full path of the running program.
  virtual Expected<std::string> executablePath() = 0;
  // A file-status query; an error when the path cannot be queried.
  virtual Error status(const std::string& path) = 0;
  // Opens the file for reading and closes it again; an error when that
  // fails (missing, a folder, no access).
  virtual Error checkReadable(const std::string& path) = 0;
};

struct ViewerSettings {
  // A viewer still running after this long is stopped with everything it
  // started, and the print fails.
  Duration timeLimit = std::chrono::seconds(60);
};

// The viewer's place for a program at exePath: its folder, "bin",
// "SumatraPDF.exe".
std::string viewerPath(std::string_view exePath);

// The file argument as the viewer gets it: a path beginning with "-" would
// be read as one of its options, so it is given as ".\-…", the same file
// of the working folder.
std::string viewerFileArgument(std::string_view file);

// Runs the viewer with "-silent", "-print-to", the printer and the file,
// in our environment and working folder, standard input empty and its
// output captured for the error text. Success only when it exits with 0.
// Checks first: "invalid argument" for a NUL in either text,
// ErrNoPrinterName, "cannot get executable path: …", "SumatraPDF.exe not
// found at …: …", "cannot read document …: …".
Error SystemPrint(platform::Launcher& launcher, Files& files, std::string_view printerName, std::string_view file,
                  const ViewerSettings& settings = {});

}  // namespace tessary::winspool
