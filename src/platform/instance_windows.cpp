#include <windows.h>

#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/instance.h"
#include "platform/peer_windows.h"
#include "platform/security.h"
#include "platform/security_windows.h"

namespace tessary::platform {

InstanceGuard::~InstanceGuard() { release(); }

InstanceGuard::InstanceGuard(InstanceGuard&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    release();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

void InstanceGuard::release() {
  if (void* h = std::exchange(h_, nullptr)) ::CloseHandle(h);
}

namespace {

// Whether an owner is this user: the user's SID, which this program names
// as the guard's owner, or what this user's processes own by default (what
// an older version made its guard with).
bool isOurs(const std::string& owner, const std::string& me) {
  return !owner.empty() && (owner == me || owner == defaultOwnerSID());
}

// Whether another process of this program (by its file's name) runs as
// this user in this session. When the processes cannot be listed it is
// taken to run, as before this question was asked.
bool ourProgramRuns() {
  auto self = exePath();
  if (!self) return true;
  std::string_view path = *self;
  auto wide = toWide(path.substr(path.find_last_of("\\/") + 1));
  if (!wide) return true;
  auto found = findPeerProcesses(wide->c_str());
  return !found || !found->empty();
}

// Whose the existing mutex of this name is, opened only to read that. One
// that cannot be opened even to read whose it is may be an elevated
// supervisor's (whose label or default DACL keeps a lesser process out) or
// another user's (whose default DACL names that user alone): it is ours
// when a process of this program runs as this user in this session.
GuardHolder holderOf(const std::wstring& name, const std::string& me) {
  UniqueHandle h(::OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str()));
  if (!h) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return GuardHolder::none;
    return ourProgramRuns() ? GuardHolder::ours : GuardHolder::someoneElse;
  }
  std::string owner = objectOwnerSID(h.get());
  return owner.empty() || isOurs(owner, me) ? GuardHolder::ours : GuardHolder::someoneElse;
}

}  // namespace

Expected<InstanceGuard> SingleInstance(std::string_view name) {
  auto wide = toWide(name);
  if (!wide) return fail(Error::wrap("single-instance mutex", wide.error()));
  auto me = currentUserSID();
  if (!me) return fail(Error::wrap("single-instance mutex", me.error()));
  auto sd = securityFromSddl(ownedOwnerOnlyDescriptor(*me));
  if (!sd) return fail(Error::wrap("single-instance mutex", sd.error()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  HANDLE h = ::CreateMutexW(&sa, FALSE, wide->c_str());
  DWORD err = ::GetLastError();
  if (h == nullptr) {
    // A mutex of the name that this user may not open whole: one of ours
    // made elevated (whose label keeps a lesser process out) is still ours
    // to read, and one that says whose it is and is another's is taken.
    if (err == ERROR_ACCESS_DENIED) {
      if (holderOf(*wide, *me) == GuardHolder::someoneElse) {
        return fail(Error::wrap("single-instance mutex", ErrGuardTaken));
      }
      return fail(ErrAlreadyRunning);
    }
    return fail(Error::wrap("single-instance mutex", Error::system(err)));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    std::string owner = objectOwnerSID(h);
    ::CloseHandle(h);
    if (owner.empty() || isOurs(owner, *me)) return fail(ErrAlreadyRunning);
    return fail(Error::wrap("single-instance mutex", ErrGuardTaken));
  }
  return InstanceGuard(h);
}

namespace {

// Whether the guard's holder has said that it stops.
bool stopAnnounced(std::string_view stoppingName) {
  auto wide = toWide(stoppingName);
  if (!wide) return false;
  HANDLE h = ::OpenEventW(SYNCHRONIZE, FALSE, wide->c_str());
  if (!h) return false;
  bool set = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return set;
}

// A name that goes away when its last handle closes cannot be waited for,
// so the guard is tried again this often.
constexpr Duration kTryAgain = std::chrono::milliseconds(50);

}  // namespace

Expected<InstanceGuard> SingleInstanceAfterStop(Duration wait, const std::function<void()>& onWait,
                                                std::string_view name, std::string_view stoppingName) {
  auto g = SingleInstance(name);
  if (g || !g.error().is(ErrAlreadyRunning) || !stopAnnounced(stoppingName)) return g;
  if (onWait) onWait();
  const TimePoint until = Clock::now() + wait;
  for (;;) {
    g = SingleInstance(name);
    if (g || !g.error().is(ErrAlreadyRunning) || Clock::now() >= until) return g;
    std::this_thread::sleep_for(kTryAgain);
  }
}

Expected<StopNotice> StopNotice::Make(std::string_view name) {
  auto wide = toWide(name);
  if (!wide) return fail(Error::wrap("stop notice", wide.error()));
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, wide->c_str());
  if (!h) return fail(Error::wrap("stop notice", failedCall(::GetLastError())));
  // The previous holder's, still set while it ends: the guard is ours now.
  if (::GetLastError() == ERROR_ALREADY_EXISTS) ::ResetEvent(h);
  return StopNotice(h);
}

StopNotice::~StopNotice() {
  if (h_) ::CloseHandle(h_);
}

StopNotice::StopNotice(StopNotice&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

StopNotice& StopNotice::operator=(StopNotice&& o) noexcept {
  if (this != &o) {
    if (h_) ::CloseHandle(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

void StopNotice::announce() {
  if (h_) ::SetEvent(h_);
}

GuardHolder WhoHoldsSingleInstance(std::string_view name) {
  auto wide = toWide(name);
  if (!wide) return GuardHolder::none;
  auto me = currentUserSID();
  return holderOf(*wide, me ? *me : std::string());
}

bool SingleInstanceHeld(std::string_view name) { return WhoHoldsSingleInstance(name) == GuardHolder::ours; }

Expected<std::string> exePath() {
  // Paths may exceed MAX_PATH; grow until the name fits (the limit of a
  // Windows path is 32767 characters).
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(Error::system(::GetLastError()));
    if (n < buf.size()) return fromWide(std::wstring_view(buf.data(), n));
    if (buf.size() > 32768) return fail(Error::system(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tessary::platform
