// The single-instance guard and the program's own path, used at start-up.
//
// One supervisor runs per logon session: the guard is a named mutex that
// the first supervisor holds for as long as it runs. The session's
// namespace is shared with every process on the desktop, other users'
// included, so the guard is made owned by this user and open to this user
// alone, and a mutex of that name found already there counts as another
// supervisor only when this user owns it. The guard is owned by
// the start-up thread; releasing it (or destroying it) gives the name up.
// Implemented for Windows only (instance_windows.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tessary::platform {

inline const Error ErrAlreadyRunning = Error::make("another tessary-supervisor is already running");

// The name is taken by a process of another user (one that made it
// without naming this user its owner): no supervisor of ours holds it. A
// mutex closed even to reading whose it is counts as another supervisor
// (ErrAlreadyRunning, as an elevated supervisor's) while a process of this
// program runs as this user in this session, and as taken otherwise.
inline const Error ErrGuardTaken = Error::make("the single-instance guard is held by another user's process");

inline constexpr std::string_view kInstanceMutexName = "Local\\TessarySupervisor";
// Set by the guard's holder once it has begun to stop: a supervisor started
// meanwhile waits for the guard instead of giving up on it.
inline constexpr std::string_view kStoppingEventName = "Local\\TessarySupervisorStopping";

class InstanceGuard;

// Takes the guard. ErrAlreadyRunning when another process of this user
// holds a mutex of that name (also one this process may not open whole: an
// elevated supervisor's, told by its process); ErrGuardTaken (wrapped as "single-instance
// mutex: %w") when one that is not this user's does; "single-instance
// mutex: %w" on any other failure. Tests pass
// a name of their own so that they never meet a running supervisor.
Expected<InstanceGuard> SingleInstance(std::string_view name = kInstanceMutexName);

enum class GuardHolder { none, ours, someoneElse };

// Who holds the guard of this name now: nobody, a process of this user (the
// mutex is this user's, or it is closed even to reading whose it is while a
// process of this program runs as this user in this session, as an elevated
// supervisor's is), or someone else.
GuardHolder WhoHoldsSingleInstance(std::string_view name = kInstanceMutexName);

// Whether a process of this user holds the guard of this name now.
bool SingleInstanceHeld(std::string_view name = kInstanceMutexName);

// Takes the guard; while its holder says it is stopping (StopNotice), waits
// for it to be given up, at most `wait`, and takes it then. onWait runs
// once, before such a wait. ErrAlreadyRunning when a supervisor that is not
// stopping holds it, or the wait ran out.
Expected<InstanceGuard> SingleInstanceAfterStop(Duration wait, const std::function<void()>& onWait,
                                                std::string_view name = kInstanceMutexName,
                                                std::string_view stoppingName = kStoppingEventName);

// The guard holder's word that it is stopping. Made when the guard is
// taken (a notice left set by the previous holder, which may still be
// ending, is cleared), set when the stop begins, and gone with the process.
class StopNotice {
 public:
  static Expected<StopNotice> Make(std::string_view name = kStoppingEventName);
  StopNotice() = default;
  ~StopNotice();
  StopNotice(StopNotice&& o) noexcept;
  StopNotice& operator=(StopNotice&& o) noexcept;
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

  // Any thread; more than once is harmless.
  void announce();

 private:
  explicit StopNotice(void* h) : h_(h) {}
  void* h_ = nullptr;  // the event HANDLE
};

// Holds the single-instance mutex until release() or destruction.
class InstanceGuard {
 public:
  InstanceGuard() = default;
  ~InstanceGuard();
  InstanceGuard(InstanceGuard&& o) noexcept;
  InstanceGuard& operator=(InstanceGuard&& o) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Gives the name up; later calls do nothing.
  void release();
  bool held() const { return h_ != nullptr; }

 private:
  friend Expected<InstanceGuard> SingleInstance(std::string_view name);
  explicit InstanceGuard(void* h) : h_(h) {}
  void* h_ = nullptr;  // the mutex HANDLE
};

// The full path of this program's executable file, as the system reports
// it.
Expected<std::string> exePath();

}  // namespace tessary::platform
