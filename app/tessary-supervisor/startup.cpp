#include "startup.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "base/slot.h"
#include "logs/console.h"
#include "logs/daily.h"
#include "logs/logger.h"
#include "options.h"
#include "platform/instance.h"
#include "platform/launcher_windows.h"
#include "stop_windows.h"
#include "supervisor/supervisor.h"
#include "version.h"

namespace tessary::app {

using namespace std::chrono_literals;

namespace {

// How long a log-off or console close may hold the system while the agent
// is being stopped: the shutdown request, the grace period and a kill.
constexpr Duration kEndSessionWait = 25s;

// Puts st into the queue, dropping an unread older snapshot: the reader
// only ever wants the newest one.
void replace(Slot<supervisor::Status>& ch, const supervisor::Status& st) { ch.putNewest(st); }

}  // namespace

int runProgram(const std::vector<std::string>& argv) {
  std::string program = argv.empty() ? std::string("tessary-supervisor") : argv[0];
  std::span<const std::string> rest(argv);
  if (!rest.empty()) rest = rest.subspan(1);

  // 1. Options.
  auto parsed = parseOptions(rest, program, logs::standardError());
  if (!parsed.options) return parsed.exitStatus;
  const Options& opt = *parsed.options;

  // 2. Our own path.
  auto exe = platform::exePath();
  if (!exe) {
    logs::Logger stderrLog(logs::standardError());
    stderrLog.log("can't find this program's path: " + exe.error().text());
    return 1;
  }

  // 3. Folders.
  Folders dirs = deriveFolders(*exe, opt, PathStyle::Windows);

  // 4. The two daily logs; nothing touches the disk before the first write.
  logs::Daily supervisorLog(dirs.logDir, "supervisor", 7);
  logs::Daily agentLog(dirs.logDir, "agent-output", 7);

  // 5. Console tee.
  Writer* logOut = &supervisorLog;
  Writer* agentOut = &agentLog;
  std::optional<logs::Tee> logTee, agentTee;
  if (opt.console) {
    logTee.emplace(supervisorLog, logs::standardError());
    agentTee.emplace(agentLog, logs::standardOutput());
    logOut = &*logTee;
    agentOut = &*agentTee;
  }

  // 6. Logger.
  logs::Logger logger(*logOut);

  // 7. One supervisor per logon session.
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

  // 8. The stop context, and the quit context derived from it.
  auto [stopCtx, stop] = Context::withCancel(Context::background());
  auto [quitCtx, quit] = Context::withCancel(stopCtx);
  Event done;
  auto stopSignals = std::make_unique<StopRequests>(stop, &done, kEndSessionWait);
  if (stopSignals->windowError()) {
    logger.log("warning: only console events can stop the supervisor: " + stopSignals->windowError().text());
  }

  // 9. The supervisor.
  auto launcher = platform::makeWindowsLauncher();
  supervisor::Supervisor sup(dirs.agent, opt.positional, dirs.agentDir, agentOut, &logger, launcher.get());
  sup.Version = TESSARY_VERSION_TEXT;
  sup.OnQuit = quit;

  // 11. Status snapshots for whoever shows them.
  Slot<supervisor::Status> statuses;
  sup.OnStatus = [&statuses](const supervisor::Status& st) { replace(statuses, st); };

  // 12.
  logger.log("supervisor " + std::string(TESSARY_VERSION_TEXT) + " started (pid " +
             std::to_string(GetCurrentProcessId()) + "), agent: " + dirs.agent);

  // 13. The loop on its own task; `done` fires when it has returned.
  std::jthread runTask([&, ctx = quitCtx] {
    sup.Run(ctx);
    done.fire();
  });

  // 15. Without a tray the main thread only waits.
  done.wait();
  runTask.join();

  // Shutdown.
  logger.log("supervisor stopped");
  quit();
  stopSignals.reset();
  guard->release();
  agentLog.close();
  supervisorLog.close();
  return 0;
}

}  // namespace tessary::app
