// What start-up hands the supervisor, once, as one value: the agent to run,
// where its output and the log go, the pipe, printing, the timings (with
// their defaults) and the two hooks. The supervisor keeps its own copy;
// nothing changes it afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/writer.h"
#include "supervisor/backoff.h"
#include "supervisor/status.h"

namespace tessary::logs {
class Logger;
}
namespace tessary::pipe {
class Listener;
}
namespace tessary::winspool {
class Printing;
}
namespace tessary {
class Reactor;
class Tasks;
}

namespace tessary::supervisor {

using namespace std::chrono_literals;

struct Config {
  // The agent's path, arguments, working folder and output, and the
  // supervisor's logger; everything else has its default.
  Config(std::string path, std::vector<std::string> args, std::string dir, Writer* output, logs::Logger* log)
      : Path(std::move(path)), Args(std::move(args)), Dir(std::move(dir)), Output(output), Log(log) {}

  std::string Path;
  std::vector<std::string> Args;
  std::string Dir;
  std::optional<std::vector<std::string>> Env;  // absent: a fresh copy of ours at each launch
  Writer* Output;
  logs::Logger* Log;
  std::string Version;

  // Relaunch delays: from Min, doubling up to Max; a run of StableAfter or
  // more starts them again from Min.
  supervisor::Backoff Backoff{1s, 60s};
  Duration StableAfter = 300s;

  Duration PingEvery = 30s;
  Duration PingTimeout = 10s;
  std::int64_t PingMisses = 3;

  // The stop, step by step: how long the agent has to answer "shutdown",
  // then to exit by itself, then, killed, to end before the stop goes on
  // without waiting for it (a process stuck in a driver cannot end). Of a
  // StopBy's time, KillReserve (at most half) is kept for the kill.
  Duration ShutdownCallTimeout = 5s;
  Duration ShutdownGrace = 15s;
  Duration KillWait = 5s;
  Duration KillReserve = 500ms;
  // After the agent ended, how long its output may stay open before
  // waiting gives up on it.
  Duration WaitDelay = 2s;
  // The run task's reactor: Run waits through it and the agent's process
  // is watched on it (its end, its output), so that no task waits for them
  // alone; none: the process is watched by a task of its own. Run must then
  // run on the reactor's task, and the reactor outlive it.
  Reactor* Loop = nullptr;

  // The private pipe; none: no agent connections.
  pipe::Listener* Listener = nullptr;
  std::string PipePath;  // empty: the agent gets no pipe variables
  // An agent that runs this long after its launch without having said
  // hello, while the pipe exists, is warned about once (not killed: an
  // agent may run without the pipe).
  Duration ConnectWarning = 2min;
  // A connection that has not said hello by then is closed.
  Duration HelloDeadline = 5s;
  // A refused connection is closed this long after its refusal, so that
  // the refusal reaches the agent first.
  Duration RefusalClose = 100ms;
  // After a failed accept the next one waits this long.
  Duration AcceptRetry = 1s;
  // After a run has ended, how long its agent's connection is still read
  // before it is closed.
  Duration ReadAfterExit = 1s;
  // Until a connection is admitted its lines may be at most this long (the
  // hello is small; a stranger must not make us hold megabytes).
  std::size_t HelloLineLimit = 64 * 1024;
  // Connections from processes other than the agent's that have not said
  // hello, held at once; more are closed as soon as they come.
  std::size_t StrangerLimit = 8;
  // A reply the peer has not taken within this long closes its connection.
  Duration ReplyTimeout = 10s;
  // "refused a pipe connection: wrong token" is written at most this often;
  // the refusals between are counted.
  Duration RefusalLogEvery = 60s;

  // What the agent's printer operations call.
  winspool::Printing* Printing = nullptr;
  // Where those calls run, so that one that never returns (a spooler call
  // stuck in a driver) holds only its own task and never the agent's
  // connection or the end of Run; none: on the connection's task. Must
  // outlive Run.
  Tasks* Work = nullptr;
  // Printing calls to one printer that may be running at once, those stuck
  // in a driver included; one more is refused.
  std::size_t CallsPerPrinter = 4;

  // Measures how long a run lasted (replaceable so tests can make a run
  // last exactly as long as they need).
  std::function<TimePoint()> Now = [] { return Clock::now(); };
  // Hears every status change, on the task that made it, outside any lock.
  std::function<void(const Status&)> OnStatus;
  // Stops the whole program (the agent's "service.stop").
  std::function<void()> OnQuit;
};

}  // namespace tessary::supervisor
