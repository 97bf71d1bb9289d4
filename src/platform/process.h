// Launching the agent and holding its process tree.
//
// The supervision loop talks only to these interfaces; process_windows.cpp
// implements them with CreateProcessW and a job object (makeWindowsLauncher
// in launcher_windows.h), and the tests drive the loop natively with fakes. A Launcher is used from the loop's task; a
// Process may be waited on from one task while another terminates it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reactor.h"
#include "base/slot.h"
#include "base/writer.h"

namespace tessary::platform {

struct LaunchOptions {
  // Program path; a bare file name is looked up on the search path, any
  // other relative path is taken from the supervisor's working folder.
  std::string path;
  // Arguments after the program itself, passed unchanged.
  std::vector<std::string> args;
  // Working folder; empty means the supervisor's own.
  std::string dir;
  // The whole environment as NAME=value entries. When a name occurs more
  // than once the last entry counts (names compared without case on
  // Windows).
  std::vector<std::string> env;
  // Receives standard output and standard error through one channel, in
  // chunks as they are read. Its failures are its own: the output is read
  // on whatever it answers. Must outlive the Process.
  Writer* output = nullptr;
  // After the process has ended, waiting returns at most this much later
  // even if other processes still hold the output channel open.
  Duration waitDelay = std::chrono::seconds(2);
  // Without a console window and with its main window hidden, as the agent
  // runs on the till. Off for a program that is started as it would be by
  // hand (the document viewer), with no window options at all.
  bool hidden = true;
  // When set, the process is watched (its end, its output, the wait delay)
  // through handles registered with this reactor, on the reactor's task,
  // rather than by a task of its own. The Process must then be destroyed
  // on that task, and the reactor outlive it.
  Reactor* reactor = nullptr;
};

// How waiting for a process ended.
struct WaitResult {
  // The process ended and its exit code is known.
  bool exited = false;
  std::uint32_t code = 0;
  // Set when something besides the exit code went wrong: reading the
  // output failed, or the output was still held open waitDelay after the
  // process ended (ErrWaitDelay). The writer's failures never show here.
  Error err;
};

inline const Error ErrWaitDelay = Error::make("output still held open after the exit");

// A started process. It is created suspended: nothing of the program runs
// until resume(), so the caller can put it into its tree first. One task of
// its own copies its output and watches for its end, or, launched with a
// reactor, the reactor's task does while it waits.
class Process {
 public:
  // Destroying it stops the copying and the watching, whether the process
  // has ended or not: a process stuck in a driver may never end, even
  // killed, and nobody has to wait for it.
  virtual ~Process() = default;
  virtual std::uint32_t pid() const = 0;
  virtual Error resume() = 0;
  // Receives the outcome once, when the process has ended and its output
  // has been copied (or waitDelay has passed since its end); a Selector can
  // watch it beside other sources.
  virtual Slot<WaitResult>& ended() = 0;
  // Ends this process alone (its children are not touched).
  virtual Error terminate(std::uint32_t exitCode) = 0;
};

// A process-tree handle: kill ends every process in the tree; closing the
// last handle also ends them (and so does the end of the supervisor). Any
// task may ask contains while another kills or closes.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual Error close() = 0;
  virtual Error kill() = 0;
  // Whether the process with this id runs in the tree; false once closed.
  virtual bool contains(std::uint32_t pid) = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // A fresh copy of this process's environment.
  virtual std::vector<std::string> environment() = 0;
  // Starts the program suspended (hidden unless launch.hidden is off);
  // standard input is the null device.
  virtual Expected<std::unique_ptr<Process>> start(const LaunchOptions& launch) = 0;
  // Puts a started process under a new process tree.
  virtual Expected<std::unique_ptr<Tree>> track(Process& p) = 0;
};

}  // namespace tessary::platform
