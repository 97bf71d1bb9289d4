#include <windows.h>

#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/instance.h"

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

Expected<InstanceGuard> SingleInstance(std::string_view name) {
  auto wide = toWide(name);
  if (!wide) return fail(Error::wrap("single-instance mutex", wide.error()));
  HANDLE h = ::CreateMutexW(nullptr, FALSE, wide->c_str());
  DWORD err = ::GetLastError();
  // A guard made by a supervisor that runs elevated cannot be opened with
  // the rights CreateMutexW asks for: another supervisor holds it all the
  // same.
  if (h == nullptr && err == ERROR_ACCESS_DENIED) return fail(ErrAlreadyRunning);
  if (h == nullptr) return fail(Error::wrap("single-instance mutex", Error::system(err)));
  if (err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    return fail(ErrAlreadyRunning);
  }
  return InstanceGuard(h);
}

bool SingleInstanceHeld(std::string_view name) {
  auto wide = toWide(name);
  if (!wide) return false;
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, wide->c_str());
  if (h) {
    ::CloseHandle(h);
    return true;
  }
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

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
