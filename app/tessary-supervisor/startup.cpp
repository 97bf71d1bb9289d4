#include "startup.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/reactor.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/threads.h"
#include "health.h"
#include "logs/console.h"
#include "logs/daily.h"
#include "logs/file.h"
#include "logs/logger.h"
#include "logs/marker.h"
#include "options.h"
#include "pipe/pipe.h"
#include "platform/command_line.h"
#include "platform/instance.h"
#include "platform/launcher_windows.h"
#include "platform/window_windows.h"
#include "status_windows.h"
#include "stop_running_windows.h"
#include "stop_windows.h"
#include "stopping.h"
#include "supervisor/supervisor.h"
#include "platform/security_windows.h"
#include "watchdog_windows.h"
#include "tray/tray.h"
#include "winspool/printing_windows.h"

namespace tessary::app {

using namespace std::chrono_literals;

namespace {

// Puts st into the queue, dropping an unread older snapshot: the reader
// only ever wants the newest one.
void replace(Slot<supervisor::Status>& ch, const supervisor::Status& st) { ch.putNewest(st); }

// Holds what the option parser writes until it is known where it goes.
class HeldText final : public Writer {
 public:
  Expected<std::size_t> write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

// How long the end of the program waits for printing calls still running
// (the agent that asked for them has gone) before it ends without them.
constexpr Duration kWorkLinger = 1s;
// How long a start waits for the previous supervisor of the session to
// finish its stop: the whole stop's budget (shutdown request, grace, kill,
// printing calls), with some to spare.
constexpr Duration kPreviousStopWait = 30s;

// The newest status snapshot, for -status: the stop window answers from
// it on the main thread while the run task changes it.
class LatestStatus {
 public:
  void set(const supervisor::Status& st) {
    std::lock_guard lk(m_);
    st_ = st;
  }
  supervisor::Status get() const {
    std::lock_guard lk(m_);
    return st_;
  }

 private:
  mutable std::mutex m_;
  supervisor::Status st_;
};

// Asks Windows to start the program again, with the same arguments, after
// an installer's Restart Manager has closed it to replace files in use. Not
// after a crash or a hang (Windows would ask the till's user first) nor
// after a reboot (the Startup shortcut starts it then).
Error registerRestart(std::span<const std::string> args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += platform::quoteArg(a);
  }
  auto wide = toWide(line);
  if (!wide) return Error::wrap("restart command line", wide.error());
  if (wide->size() >= RESTART_MAX_CMD_LINE) {
    return Error::make("the command line is longer than " + std::to_string(RESTART_MAX_CMD_LINE - 1) +
                       " characters");
  }
  HRESULT hr = ::RegisterApplicationRestart(wide->c_str(), RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);
  if (FAILED(hr)) return Error::system(static_cast<std::uint32_t>(hr));
  return {};
}

// The program from the single-instance guard on. Its members are declared
// in start-up order, so that they go in shutdown order; those that only a
// supervisor holding the guard makes are optional and made by run().
class Program {
 public:
  Program(const Options& opt, Folders dirs, std::span<const std::string> args, std::string_view version)
      : opt_(opt), dirs_(std::move(dirs)), args_(args), version_(version) {
    setUpLogs();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the program until its loop has ended; the exit status.
  int run();

 private:
  // Each day's file holds at most the limit; the notes of the agent's
  // output count its bytes, the supervisor's its lines.
  void setUpLogs() {
    for (logs::Daily* d : {&supervisorLog_, &agentLog_}) d->Limit = opt_.logLimitMiB * 1024 * 1024;
    agentLog_.What = "the agent's output";
    agentLog_.Counts = logs::Counting::bytes;
    // The supervisor's lines are few and each one counts: every one is
    // tried. The agent's output can come in a flood, tried once a second.
    supervisorLog_.RetryEvery = Duration::zero();
  }
  Writer& logOut() { return logTee_ ? static_cast<Writer&>(*logTee_) : supervisorLog_; }
  Writer& agentOut() { return agentTee_ ? static_cast<Writer&>(*agentTee_) : agentLog_; }
  // What the stop window answers -status with.
  Expected<std::string> statusLine() {
    std::optional<supervisor::Counts> counts;
    if (sup_) counts = sup_->currentCounts();
    return encodeHealth(healthOf(latest_.get(), version_, ownPid_, dirs_.logDir, logProblem(), counts));
  }
  // Why a log cannot be written, while one cannot: the supervisor's own
  // first, as its lines say the most.
  std::string logProblem() const {
    std::string p = supervisorLog_.problem();
    return p.empty() ? agentLog_.problem() : p;
  }
  // Whether the previous run in this data folder ended without its stop,
  // said once the guard is ours; then this run's marker.
  void markThisRun();
  // Steps 2 to 4 of the stop, once: after the loop has ended, or from the
  // session's end.
  void finish();

  const Options& opt_;
  const Folders dirs_;
  std::span<const std::string> args_;
  const std::string version_;
  const std::int64_t ownPid_ = GetCurrentProcessId();

  // The two daily logs (nothing touches the disk before the first write),
  // the console's copies of them, and the logger.
  logs::Daily supervisorLog_{dirs_.logDir, "supervisor", 7};
  logs::Daily agentLog_{dirs_.logDir, "agent-output", 7};
  std::optional<logs::Tee> logTee_ = opt_.console ? std::optional<logs::Tee>(std::in_place, supervisorLog_,
                                                                             logs::standardError())
                                                   : std::nullopt;
  std::optional<logs::Tee> agentTee_ = opt_.console ? std::optional<logs::Tee>(std::in_place, agentLog_,
                                                                               logs::standardOutput())
                                                     : std::nullopt;
  logs::Logger logger_{logOut()};

  // One supervisor per logon session; the notice tells a start made while
  // this one stops to wait for it.
  std::optional<platform::InstanceGuard> guard_;
  std::shared_ptr<platform::StopNotice> stopNotice_;

  // The quit context, which every stop request cancels (through
  // Stopping). One that comes while the program is still starting cancels
  // it like any other: the loop then stops the agent it is launching.
  std::pair<Context, CancelFunc> quit_ = Context::withCancel(Context::background());
  std::shared_ptr<Stopping> stopping_ = std::make_shared<Stopping>(quit_.second);
  Event done_;  // the loop has ended
  bool finished_ = false;
  std::optional<StopRequests> stopRequests_;

  // The printing the agent asks for, and the tasks its calls run on: they
  // outlive the supervisor, whose run task closes the pipe when the
  // program stops.
  std::unique_ptr<winspool::Printing> printing_;
  Tasks work_{TasksOptions{.maxTasks = kPrintingTasks}};
  std::unique_ptr<pipe::Listener> listener_;
  // Status snapshots: the newest for the tray, and for -status.
  Slot<supervisor::Status> statuses_;
  LatestStatus latest_;
  std::unique_ptr<platform::Launcher> launcher_;
  // Where the run task waits: for the agent's process and output beside
  // its own sources.
  std::unique_ptr<Reactor> runLoop_;
  // The run loop runs on this thread, headless, rather than on runTask_.
  bool runHere_ = false;
  std::optional<supervisor::Supervisor> sup_;
  std::jthread runTask_;  // last: it uses all of the above
};

int Program::run() {
  // A start made while the previous supervisor stops (a Quit and a double
  // click, an installer's stop and start) waits for it instead of being lost.
  auto guard = platform::SingleInstanceAfterStop(
      kPreviousStopWait, [this] { logger_.log("another supervisor is stopping; waiting for it to end"); });
  if (!guard) {
    if (guard.error().is(platform::ErrAlreadyRunning)) {
      logger_.log("another supervisor is already running for this user; exiting");
      agentLog_.close();
      supervisorLog_.close();
      return 0;
    }
    logger_.log("single instance: " + guard.error().text());
    return 1;
  }
  guard_.emplace(std::move(*guard));
  if (auto n = platform::StopNotice::Make()) {
    stopNotice_ = std::make_shared<platform::StopNotice>(std::move(*n));
    quit_.first.cancelled().watch([n = stopNotice_] { n->announce(); });
  } else {
    logger_.log("warning: a start made while this supervisor stops will not wait for it: " + n.error().text());
  }
  markThisRun();
  stopping_->setLog([this](const std::string& line) { logger_.log(line); });

  // Folders the program did not make itself may be another's ground: the
  // logs there could be forged, deleted or sent elsewhere. They are still
  // used (the till must print), and the log says which and why.
  for (const auto& [what, dir] : {std::pair{"data", &dirs_.dataDir}, std::pair{"logs", &dirs_.logDir}}) {
    std::string why = logs::folderExposure(*dir);
    if (!why.empty()) {
      logger_.log(std::string("warning: the ") + what + " folder " + *dir + ": " + why +
                  " (see \"Logs\" in docs/operating.md for how to make it the user's own)");
    }
  }

  // Started again after an installer has closed it; only the supervisor
  // that holds the guard asks for that.
  if (Error e = registerRestart(args_)) logger_.log("warning: no restart after an update: " + e.text());

  stopRequests_.emplace(StopHooks{
      [s = stopping_](std::string_view why) { s->request(why); },
      // On the system's console-handler thread, which the system ends soon
      // after: it waits here for the stop's last step, bounded.
      [s = stopping_](std::string_view why) {
        auto t0 = Clock::now();
        s->requestForSessionEnd(why, t0);
        s->finished.waitUntil(s->deadline());
      },
      // On this thread, inside the message loop: the program's stop has to
      // finish here, before the system ends the process.
      [this](std::string_view why, bool closeApp) {
        if (closeApp) {
          stopping_->requestForInstaller(why, Clock::now());
        } else {
          stopping_->requestForSessionEnd(why, Clock::now());
        }
        // Headless, the message loop is the run loop's own wait, which
        // cannot go on while this waits: the run is carried on from here.
        const bool over = runHere_ ? done_.fired() || sup_->RunUntilStopped(stopping_->deadline())
                                   : done_.waitUntil(stopping_->deadline());
        if (over) finish();
      },
      [this] { return statusLine(); },
  });

  printing_ = winspool::makeWindowsPrinting();
  supervisor::Config cfg(dirs_.agent, opt_.positional, dirs_.agentDir, &agentOut(), &logger_);
  cfg.Version = version_;
  cfg.OnQuit = [s = stopping_] { s->request(kStopByAgent); };
  cfg.Printing = printing_.get();
  cfg.Work = &work_;
  // Open the private pipe; without it the agent runs standalone.
  if (auto l = pipe::Listen()) {
    listener_ = std::move(l->listener);
    cfg.Listener = listener_.get();
    cfg.PipePath = l->path;
  } else {
    logger_.log("warning: no pipe, the agent runs standalone: " + l.error().text());
  }
  cfg.OnStatus = [this](const supervisor::Status& st) {
    latest_.set(st);
    replace(statuses_, st);
  };
  // Headless, the run loop is this thread's, and its reactor serves the
  // stop window's messages: no task is kept just for the loop.
  if (auto r = Reactor::make({.windowMessages = opt_.noTray})) {
    runLoop_ = std::move(*r);
    cfg.Loop = runLoop_.get();
    runHere_ = opt_.noTray;
  } else {
    logger_.log("warning: the agent's process is watched by a task of its own: " + r.error().text());
  }
  launcher_ = platform::makeWindowsLauncher();
  sup_.emplace(std::move(cfg), *launcher_);
  stopping_->setAgentStop([this](TimePoint t) { sup_->StopBy(t); });

  logger_.log("supervisor " + version_ + " started (pid " + std::to_string(ownPid_) + "), agent: " + dirs_.agent);
  // The windows come after the launch has begun: on a cold desktop the
  // first one can take seconds, and nothing waits for them. Until the
  // window exists, only console events can stop the program.
  auto openWindow = [this] {
    if (Error e = stopRequests_->openWindow()) {
      logger_.log("warning: only console events can stop the supervisor: " + e.text());
    }
  };
  if (runHere_) {
    // The loop's first wait opens it, once the launch has begun.
    runLoop_->post(openWindow);
    sup_->Run(quit_.first);
    done_.fire();
  } else {
    runTask_ = startThread([this] {
      sup_->Run(quit_.first);
      done_.fire();
    });
    openWindow();
    // The tray on this thread; its message loop serves the stop window
    // too. It returns when the tray has gone after the loop ended, or at
    // once when it cannot make its window. A notification area that is not
    // ready yet is the tray's to wait for; it logs that itself.
    if (!opt_.noTray) {
      tray::Options trayOpts{&statuses_, [this] { sup_->Restart(); }, [s = stopping_] { s->request(kStopByTrayQuit); },
                             &done_, dirs_.logDir};
      trayOpts.Log = [this](const std::string& line) { logger_.log(line); };
      if (Error e = tray::Run(trayOpts)) logger_.log(std::string(tray::kIconHeadless) + e.text());
    }
    // Headless without the loop's reactor, or once the tray has gone, the
    // same loop serves the stop window until the run task is done.
    platform::PumpMessages(done_);
  }
  finish();
  // A call into the system that never returned (a spooler call stuck in a
  // driver) cannot be joined: the process ends around it, its logs closed.
  if (work_.running() > 0) TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

void Program::markThisRun() {
  if (logs::pathExists(logs::runMarkerFile(dirs_.dataDir))) {
    auto at = logs::lastEntryStamp(dirs_.logDir, "supervisor", logs::fileDate(logs::localNow()));
    logger_.log("warning: the previous run ended without stopping (its last line was at " +
                at.value_or("a time not found in its log") + ")");
  }
  if (Error e = logs::markRunning(dirs_.dataDir, ownPid_)) {
    logger_.log("warning: an end of this run without its stop will not be noticed: " + e.text());
  }
}

void Program::finish() {
  if (std::exchange(finished_, true)) return;
  if (runTask_.joinable()) runTask_.join();
  stopping_->setAgentStop(nullptr);
  TimePoint linger = std::min(Clock::now() + kWorkLinger, stopping_->deadline());
  if (stopping_->forInstaller()) linger = stopping_->deadline();
  if (!work_.waitIdle(linger)) {
    logger_.log("warning: " + std::to_string(work_.running()) +
                " printing call(s) did not return; the program ends without them");
  }
  logger_.log("supervisor stopped");
  // An orderly end: the next start has nothing to warn of.
  (void)logs::removeFile(logs::runMarkerFile(dirs_.dataDir));
  stopping_->closeLog();
  quit_.second();
  stopRequests_->release();
  guard_->release();
  agentLog_.close();
  supervisorLog_.close();
  stopping_->finished.fire();
}

// The verdict of -stop-running, in the log of the supervisor it stopped:
// the folder its -status answer named, else the one this program's own
// options give.
void logStopVerdict(const std::optional<std::string>& logDir, const Options& opt, const std::string& verdict) {
  std::string dir;
  if (logDir) {
    dir = *logDir;
  } else if (auto exe = platform::exePath()) {
    dir = deriveFolders(*exe, opt, PathStyle::Windows).logDir;
  } else {
    return;
  }
  logs::Daily log(dir, "supervisor", 7);
  log.Limit = opt.logLimitMiB * 1024 * 1024;
  logs::Logger(log).log("-stop-running: " + verdict);
  (void)log.close();
}

// The watchdog task's run, and the installer's making and removing of the
// task. They keep no log and take no guard; what they did is one line on
// standard error.
int runWatchdogRequest(const Options& opt, const std::string& exe) {
  auto say = [](const std::string& line) { (void)logs::standardError().write(line + "\n"); };
  const Folders dirs = deriveFolders(exe, opt, PathStyle::Windows);
  if (opt.watchdog) {
    WatchdogRunOptions w;
    w.exe = exe;
    w.args = supervisorArguments(opt);
    w.markerPath = logs::runMarkerFile(dirs.dataDir);
    w.keepRunning = opt.keepRunning;
    WatchdogResult r = RunWatchdog(w);
    say(r.message);
    return r.exitStatus;
  }
  auto sid = platform::currentUserSID();
  std::unique_ptr<TaskFolder> folder;
  Error unreachable;
  if (!sid) {
    unreachable = Error::wrap("watchdog task", sid.error());
  } else if (auto opened = OpenTaskFolder()) {
    folder = std::move(*opened);
  } else {
    unreachable = opened.error();
  }
  if (opt.removeWatchdog) {
    if (!folder) {
      say(unreachable.text());
      return 1;
    }
    if (Error e = removeWatchdogTask(*folder, *sid)) {
      say(e.text());
      return 1;
    }
    say("the watchdog task \"" + watchdogTaskName(*sid) + "\" is removed");
    return 0;
  }
  int status = 0;
  if (!folder) {
    say(unreachable.text());
    status = 1;
  } else if (Error e = installWatchdogTask(*folder, {*sid, exe, commandLine(watchdogArguments(opt)), dirs.exeDir})) {
    say(e.text());
    status = 1;
  } else {
    say("the watchdog task \"" + watchdogTaskName(*sid) + "\" runs " + exe + " " +
        commandLine(watchdogArguments(opt)) + " at log-on and every 5 minutes");
  }
  // The installed supervisor's start, on the user's desktop.
  const StartTask start{sid ? *sid : std::string(), exe, commandLine(supervisorArguments(opt)), dirs.exeDir,
                        std::chrono::system_clock::now() + kStartTaskLifetime};
  StartResult r = startAfterInstall(folder.get(), unreachable, start,
                                    [&] { return StartSupervisorProcess(exe, supervisorArguments(opt)); });
  say(r.message);
  if (!r.ok) status = 1;
  return status;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, std::string_view version) {
  std::string program = argv.empty() ? std::string("tessary-supervisor") : argv[0];
  std::span<const std::string> rest(argv);
  if (!rest.empty()) rest = rest.subspan(1);

  // Options. The usage, an option error and the -console copy of the logs
  // are for the terminal the program was started from, whose console a
  // windowed program has to join first. Joining resets the console's
  // control handlers, so it comes before the stop requests install theirs.
  HeldText parserOut;
  auto parsed = parseOptions(rest, program, parserOut);
  if (wantsConsole(parsed)) logs::joinParentConsole(logs::systemConsole());
  if (!parserOut.text.empty()) (void)logs::standardError().write(parserOut.text);
  if (!parsed.options) return parsed.exitStatus;
  const Options& opt = *parsed.options;

  // An installer's request: stop the supervisor running in this session,
  // which this process is not. It touches no log and no guard.
  if (opt.stopRunning) {
    // Asked first where the running supervisor keeps its logs: its stop
    // is told there, so that the day's log shows who stopped it and how.
    // The same supervisor as the stop believes: one of this program's
    // name (an installer runs a copy of its own under another).
    const StopRunningOptions stop;
    StatusQueryResult running = QueryStatus({.alsoNamed = fromWide(stop.imageName)});
    StopRunningResult r = StopRunning(stop);
    (void)logs::standardError().write(r.message + "\n");
    if (r.found) logStopVerdict(running.health.logs, opt, r.message);
    return r.exitStatus;
  }
  if (opt.version) {
    (void)logs::standardOutput().write(std::string(version) + "\n");
    return 0;
  }
  // Support's and fleet tools' question; like the stop, it touches no log
  // and no guard.
  if (opt.status) {
    StatusQueryResult r = QueryStatus();
    std::string line = r.line;
    if (line.empty()) line = encodeHealth(r.health).value_or(std::string());
    (void)logs::standardOutput().write(line + "\n");
    return healthExitStatus(r.health);
  }

  // Our own path.
  auto exe = platform::exePath();
  if (!exe) {
    logs::Logger stderrLog(logs::standardError());
    stderrLog.log("can't find this program's path: " + exe.error().text());
    return 1;
  }
  if (opt.watchdog || opt.installWatchdog || opt.removeWatchdog) return runWatchdogRequest(opt, *exe);

  return Program(opt, deriveFolders(*exe, opt, PathStyle::Windows), rest, version).run();
}

}  // namespace tessary::app
