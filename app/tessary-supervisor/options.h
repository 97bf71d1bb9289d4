// The supervisor's command line and the folders derived from it.
//
// The parser follows the usual rules of single-dash options: one or two
// dashes, -name=value or -name value for text options, switches that also
// take =true/=false, and everything from the first non-option (or after a
// lone "--") handed on as positional arguments. It never ends the process:
// it reports the exit status the caller should end with.
//
// Everything here is plain functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"

namespace tessary::app {

struct Options {
  std::string agent{};
  std::string dataDir{};
  bool console = false;
  bool noTray = false;
  // Arguments after the options, for the agent, unchanged and in order.
  std::vector<std::string> positional{};
  // Stop the supervisor that runs in this session instead of running one.
  bool stopRunning = false;
  // Print this program's version instead of running.
  bool version = false;
  // Print the state of the supervisor that runs in this session instead of
  // running one.
  bool status = false;
  // The most one day's log file may hold, in MiB.
  std::uint64_t logLimitMiB = 32;
  // Start a supervisor when none runs in this session and the last one
  // ended without stopping, then exit (the watchdog task's action).
  bool watchdog = false;
  // With -watchdog (and -install-watchdog, for the task): also after an
  // orderly stop.
  bool keepRunning = false;
  // Make or remove this user's watchdog task, then exit (for installers).
  bool installWatchdog = false;
  bool removeWatchdog = false;
};

// Either the options, or the status the program must end with now: 0 after
// -h/-help (usage written), 2 after an option error (message and usage
// written).
struct ParseResult {
  std::optional<Options> options;
  int exitStatus = 0;
};

// Parses `args` (the command line without the program name). Error lines
// and the usage listing go to `errOut` in one write; `programName` is the
// first element of the command line, as invoked.
ParseResult parseOptions(std::span<const std::string> args, std::string_view programName, Writer& errOut);

// Whether the run has something for the terminal it was started from: the
// usage (-h), an option error, the logs' copy (-console), or what
// -stop-running, -status or -version print. Only then does the windowed
// program join that terminal's console.
bool wantsConsole(const ParseResult& parsed);

// "Usage of <programName>:" and one entry per option, alphabetically.
std::string usageText(std::string_view programName);

// Which file-name rules apply: Windows (backslashes, drive letters, UNC
// shares) or POSIX. Native by default; selectable so both can be tested.
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

struct Folders {
  std::string exeDir;    // folder of this program's executable
  std::string dataDir;   // data-dir, or exeDir
  std::string agent;     // the agent option, or tessary.exe in exeDir
  std::string agentDir;  // the agent's folder when its path is absolute; else empty (our own working folder)
  std::string logDir;    // dataDir joined with "logs"
};

// Works out the folders from this program's full path and the options.
Folders deriveFolders(std::string_view exePath, const Options& options, PathStyle style = kNativePathStyle);

}  // namespace tessary::app
