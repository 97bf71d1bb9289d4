#include <windows.h>

#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/instance.h"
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

// Whose the existing mutex of this name is, opened only to read that.
GuardHolder holderOf(const std::wstring& name, const std::string& me) {
  UniqueHandle h(::OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str()));
  if (!h) return ::GetLastError() == ERROR_FILE_NOT_FOUND ? GuardHolder::none : GuardHolder::someoneElse;
  return !me.empty() && objectOwnerSID(h.get()) == me ? GuardHolder::ours : GuardHolder::someoneElse;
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
    // A mutex of the name that this user may not open: one of ours made
    // elevated (whose label keeps a lesser process from opening it whole)
    // is still ours to read.
    if (err == ERROR_ACCESS_DENIED) {
      if (holderOf(*wide, *me) == GuardHolder::ours) return fail(ErrAlreadyRunning);
      return fail(Error::wrap("single-instance mutex", ErrGuardTaken));
    }
    return fail(Error::wrap("single-instance mutex", Error::system(err)));
  }
  if (err == ERROR_ALREADY_EXISTS) {
    std::string owner = objectOwnerSID(h);
    ::CloseHandle(h);
    if (owner == *me) return fail(ErrAlreadyRunning);
    return fail(Error::wrap("single-instance mutex", ErrGuardTaken));
  }
  return InstanceGuard(h);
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
