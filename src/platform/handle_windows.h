// Owners for Windows handles.
//
// One small move-only owner per handle kind, with the kind's invalid value
// and closing call built in, so that every handle is closed on every way
// out of the code that opened it. The result of the closing call is
// ignored. An owner is used by one thread at a time, like the handle it
// holds. Windows only.
#pragma once

#include <windows.h>

#include <utility>

namespace tessary::platform {

// Traits: `pointer` (the handle type), `invalid()` and `close(pointer)`.
template <class Traits>
class UniqueResource {
 public:
  using pointer = typename Traits::pointer;

  UniqueResource() noexcept : v_(Traits::invalid()) {}
  explicit UniqueResource(pointer v) noexcept : v_(v) {}
  ~UniqueResource() { reset(); }

  UniqueResource(UniqueResource&& o) noexcept : v_(o.release()) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  pointer get() const noexcept { return v_; }
  explicit operator bool() const noexcept { return v_ != Traits::invalid(); }

  // Gives up ownership without closing.
  pointer release() noexcept { return std::exchange(v_, Traits::invalid()); }

  // Closes the held handle (if any) and takes v.
  void reset(pointer v = Traits::invalid()) noexcept {
    pointer old = std::exchange(v_, v);
    if (old != Traits::invalid()) Traits::close(old);
  }

 private:
  pointer v_;
};

// Kernel handles that use NULL for "none": processes, threads, events,
// mutexes, job objects.
struct NullHandleTraits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};

// Handles from CreateFileW and CreateNamedPipeW, which use
// INVALID_HANDLE_VALUE for "none".
struct FileHandleTraits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};

// A job object: a distinct type so that a job is never passed where a
// process is expected.
struct JobHandleTraits : NullHandleTraits {};

// Memory the system allocated with LocalAlloc (security descriptors and
// SID texts it converted).
struct LocalTraits {
  using pointer = void*;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer p) noexcept { ::LocalFree(p); }
};

// An open registry key.
struct KeyTraits {
  using pointer = HKEY;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::RegCloseKey(h); }
};

// User-interface objects, each with its own destroying call. A window is
// destroyed on the thread that created it.
struct IconTraits {
  using pointer = HICON;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DestroyIcon(h); }
};
struct MenuTraits {
  using pointer = HMENU;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DestroyMenu(h); }
};
struct WindowTraits {
  using pointer = HWND;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DestroyWindow(h); }
};
struct HookTraits {
  using pointer = HHOOK;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::UnhookWindowsHookEx(h); }
};

using UniqueHandle = UniqueResource<NullHandleTraits>;
using UniqueFile = UniqueResource<FileHandleTraits>;
using UniqueJob = UniqueResource<JobHandleTraits>;
using UniqueLocal = UniqueResource<LocalTraits>;
using UniqueKey = UniqueResource<KeyTraits>;
using UniqueIcon = UniqueResource<IconTraits>;
using UniqueMenu = UniqueResource<MenuTraits>;
using UniqueWindow = UniqueResource<WindowTraits>;
using UniqueHook = UniqueResource<HookTraits>;

}  // namespace tessary::platform
