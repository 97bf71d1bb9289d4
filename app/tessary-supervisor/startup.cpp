#include "startup.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/slot.h"
#include "logs/console.h"
#include "logs/daily.h"
#include "logs/logger.h"
#include "options.h"
#include "pipe/pipe.h"
#include "platform/instance.h"
#include "platform/launcher_windows.h"
#include "platform/window_windows.h"
#include "stop_windows.h"
#include "supervisor/supervisor.h"
#include "tray/tray.h"
#include "version.h"
#include "winspool/printing_windows.h"

namespace tessary::app {

using namespace std::chrono_literals;

namespace {

// How long a log-off or console close may hold the system while the agent
// is being stopped: the shutdown request, the grace period and a kill.
constexpr Duration kEndSessionWait = 25s;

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

}  // namespace

int runProgram(const std::vector<std::string>& argv) {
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

  // Our own path.
  auto exe = platform::exePath();
  if (!exe) {
    logs::Logger stderrLog(logs::standardError());
    stderrLog.log("can't find this program's path: " + exe.error().text());
    return 1;
  }

  // Folders.
  Folders dirs = deriveFolders(*exe, opt, PathStyle::Windows);

  // The two daily logs; nothing touches the disk before the first write.
  logs::Daily supervisorLog(dirs.logDir, "supervisor", 7);
  logs::Daily agentLog(dirs.logDir, "agent-output", 7);

  // Console tee.
  Writer* logOut = &supervisorLog;
  Writer* agentOut = &agentLog;
  std::optional<logs::Tee> logTee, agentTee;
  if (opt.console) {
    logTee.emplace(supervisorLog, logs::standardError());
    agentTee.emplace(agentLog, logs::standardOutput());
    logOut = &*logTee;
    agentOut = &*agentTee;
  }

  // Logger.
  logs::Logger logger(*logOut);

  // One supervisor per logon session.
  auto guard = platform::SingleInstance();
  if (!guard) {
    if (guard.error().is(platform::ErrAlreadyRunning)) {
      logger.log("another supervisor is already running for this user; exiting");
      agentLog.close();
      supervisorLog.close();
      return 0;
    }
    logger.log("single instance: " + guard.error().text());
    return 1;
  }

  // The stop context, and the quit context derived from it. A stop
  // request that comes while the program is still starting cancels them
  // like any other: the loop then stops the agent it is launching.
  auto [stopCtx, stop] = Context::withCancel(Context::background());
  auto [quitCtx, quit] = Context::withCancel(stopCtx);
  Event done;
  // Fires when the shutdown steps have run; shared with the console
  // handler, which may still wait on it after this function has returned.
  auto finished = std::make_shared<Event>();
  bool shutDown = false;
  std::jthread runTask;
  std::function<void()> shutdown;
  StopRequests stopSignals(StopHooks{
      stop,
      [finished] { finished->waitUntil(Clock::now() + kEndSessionWait); },
      // On this thread, inside the message loop: the program's stop has to
      // finish here, before the system ends the process.
      [&] {
        if (done.waitUntil(Clock::now() + kEndSessionWait)) shutdown();
      },
  });

  // The supervisor.
  auto launcher = platform::makeWindowsLauncher();
  supervisor::Supervisor sup(dirs.agent, opt.positional, dirs.agentDir, agentOut, &logger, launcher.get());
  sup.Version = TESSARY_VERSION_TEXT;
  sup.OnQuit = quit;

  // Open the private pipe; without it the agent runs standalone. It and
  // the printing the agent asks for outlive the run task, which closes the
  // pipe when the program stops.
  auto printing = winspool::makeWindowsPrinting();
  sup.Printing = printing.get();
  std::unique_ptr<pipe::Listener> listener;
  if (auto l = pipe::Listen()) {
    listener = std::move(l->listener);
    sup.Listener = listener.get();
    sup.PipePath = l->path;
  } else {
    logger.log("warning: no pipe, the agent runs standalone: " + l.error().text());
  }

  // Status snapshots for whoever shows them.
  Slot<supervisor::Status> statuses;
  sup.OnStatus = [&statuses](const supervisor::Status& st) { replace(statuses, st); };

  // The start line.
  logger.log("supervisor " + std::string(TESSARY_VERSION_TEXT) + " started (pid " +
             std::to_string(GetCurrentProcessId()) + "), agent: " + dirs.agent);

  // The loop on its own task; `done` fires when it has returned.
  runTask = std::jthread([&, ctx = quitCtx] {
    sup.Run(ctx);
    done.fire();
  });

  // Shutdown, once: after the loop has ended, or from the session's end.
  shutdown = [&] {
    if (std::exchange(shutDown, true)) return;
    runTask.join();
    logger.log("supervisor stopped");
    quit();
    stopSignals.release();
    guard->release();
    agentLog.close();
    supervisorLog.close();
    finished->fire();
  };

  // The windows come after the launch has begun: on a cold desktop the
  // first one can take seconds, and nothing waits for them. Until the
  // window exists, only console events can stop the program.
  if (Error e = stopSignals.openWindow()) {
    logger.log("warning: only console events can stop the supervisor: " + e.text());
  }

  // The tray on this thread; its message loop serves the stop window
  // too. It returns when the tray has gone after the loop ended, or at
  // once when it cannot make its window. A notification area that is not
  // ready yet is the tray's to wait for; it logs that itself.
  if (!opt.noTray) {
    tray::Options trayOpts{&statuses, [&sup] { sup.Restart(); }, quit, &done, dirs.logDir};
    trayOpts.Log = [&logger](const std::string& line) { logger.log(line); };
    if (Error e = tray::Run(trayOpts)) logger.log(std::string(tray::kIconHeadless) + e.text());
  }

  // Headless, or once the tray has gone, the same loop serves the stop
  // window until the run task is done.
  platform::PumpMessages(done);
  shutdown();
  return 0;
}

}  // namespace tessary::app
