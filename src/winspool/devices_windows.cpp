#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/handle_windows.h"
#include "winspool/devices_windows.h"

namespace tessary::winspool {

namespace {

using platform::UniqueFile;
using platform::UniqueHandle;
using platform::UniqueKey;

LPCWSTR wide(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

class WindowsKey final : public RegistryKey {
 public:
  explicit WindowsKey(UniqueKey key) : key_(std::move(key)) {}

  Expected<std::optional<std::u16string>> subkeyName(std::uint32_t index) override {
    std::u16string name(256, u'\0');  // room for the longest key name
    for (;;) {
      DWORD n = static_cast<DWORD>(name.size());
      LSTATUS rc = ::RegEnumKeyExW(key_.get(), index, reinterpret_cast<LPWSTR>(name.data()), &n, nullptr, nullptr,
                                   nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return std::nullopt;
      if (rc == ERROR_MORE_DATA) {
        name.resize(name.size() * 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return fail(Error::system(static_cast<std::uint32_t>(rc)));
      name.resize(n);
      return name;
    }
  }

  Expected<std::unique_ptr<RegistryKey>> openForValues(std::u16string_view path) override {
    return open(key_.get(), path, KEY_QUERY_VALUE);
  }

  std::optional<RegistryValue> value(std::u16string_view name) override {
    std::u16string n(name);
    RegistryValue v;
    v.data.resize(256);
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(v.data.size());
      LSTATUS rc = ::RegQueryValueExW(key_.get(), wide(n), nullptr, &type, reinterpret_cast<LPBYTE>(v.data.data()),
                                      &size);
      if (rc == ERROR_MORE_DATA) {
        v.data.resize(std::max<std::size_t>(size, v.data.size() * 2));
        continue;
      }
      if (rc != ERROR_SUCCESS) return std::nullopt;
      v.type = type;
      v.data.resize(size);
      return v;
    }
  }

  static Expected<std::unique_ptr<RegistryKey>> open(HKEY parent, std::u16string_view path, REGSAM access) {
    std::u16string p(path);
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(parent, wide(p), 0, access, &key);
    if (rc != ERROR_SUCCESS) return fail(Error::system(static_cast<std::uint32_t>(rc)));
    return std::unique_ptr<RegistryKey>(new WindowsKey(UniqueKey(key)));
  }

 private:
  UniqueKey key_;
};

// A device handle opened for overlapped I/O: each transfer is started, waited
// for up to its deadline or the end of its context and, if still going,
// cancelled and then waited for to the end. A transfer therefore never
// outlives the call, so the caller's buffer and the OVERLAPPED are free to
// go, and no read is left behind to take the bytes of a later query.
class OverlappedDevice final : public Device {
 public:
  OverlappedDevice(UniqueFile h, UniqueHandle done) : h_(std::move(h)), done_(std::move(done)) {}

  Transfer write(std::span<const std::uint8_t> data, const Context& ctx, TimePoint deadline) override {
    return transfer(ctx, deadline, [&](OVERLAPPED* ov) {
      return ::WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, ov);
    });
  }

  Transfer read(std::span<std::uint8_t> buf, const Context& ctx, TimePoint deadline) override {
    return transfer(ctx, deadline, [&](OVERLAPPED* ov) {
      return ::ReadFile(h_.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, ov);
    });
  }

 private:
  // An event set when the context is cancelled, for as long as this lives.
  // The context's watcher may run once more after it is unwatched, so it
  // shares the event rather than borrowing it.
  class CancelEvent {
   public:
    explicit CancelEvent(const Context& ctx)
        : ev_(ctx.cancelled()), h_(std::make_shared<UniqueHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
      if (!*h_) return;
      id_ = ev_.watch([h = h_] { ::SetEvent(h->get()); });
      // A cancellation just before the watch began is not announced again.
      if (ev_.fired()) ::SetEvent(h_->get());
    }
    ~CancelEvent() {
      if (id_) ev_.unwatch(*id_);
    }
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;
    HANDLE get() const { return h_->get(); }

   private:
    const Event& ev_;
    std::shared_ptr<UniqueHandle> h_;
    std::optional<std::uint64_t> id_;
  };

  static Transfer cancelled(const Context& ctx) { return Transfer{0, ctx.err(), false, true}; }

  template <class Start>
  Transfer transfer(const Context& ctx, TimePoint deadline, Start start) {
    if (ctx.done()) return cancelled(ctx);
    CancelEvent stop(ctx);
    if (!stop.get()) return Transfer{0, Error::system(::GetLastError())};
    // The context's own deadline ends the wait as well; it fires no event.
    TimePoint until = deadline;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;

    OVERLAPPED ov{};
    ov.hEvent = done_.get();
    ::ResetEvent(done_.get());
    if (!start(&ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return Transfer{0, Error::system(err)};
    }
    HANDLE events[] = {done_.get(), stop.get()};
    bool late = ::WaitForMultipleObjects(2, events, FALSE, msUntil(until)) != WAIT_OBJECT_0;
    // Cancelling finds nothing (ERROR_NOT_FOUND) when it has just finished;
    // either way the wait below lasts until it has ended.
    if (late) ::CancelIoEx(h_.get(), &ov);
    DWORD n = 0;
    if (::GetOverlappedResult(h_.get(), &ov, &n, TRUE)) return Transfer{n};
    DWORD err = ::GetLastError();
    if (late && err == ERROR_OPERATION_ABORTED) return ctx.done() ? cancelled(ctx) : Transfer{0, {}, true};
    return Transfer{0, Error::system(err)};
  }

  UniqueFile h_;
  UniqueHandle done_;
};

class WindowsDevices final : public Devices {
 public:
  Expected<std::unique_ptr<RegistryKey>> openLocalMachine(std::u16string_view path) override {
    return WindowsKey::open(HKEY_LOCAL_MACHINE, path, KEY_ENUMERATE_SUB_KEYS);
  }

  Expected<std::unique_ptr<Device>> open(std::u16string_view path) override {
    std::u16string p(path);
    UniqueFile h(::CreateFileW(wide(p), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!h) return fail(Error::system(::GetLastError()));
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return fail(Error::system(::GetLastError()));
    return std::unique_ptr<Device>(new OverlappedDevice(std::move(h), std::move(done)));
  }
};

}  // namespace

std::unique_ptr<Devices> makeWindowsDevices() { return std::make_unique<WindowsDevices>(); }

}  // namespace tessary::winspool
