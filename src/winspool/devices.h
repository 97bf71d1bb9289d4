// The registry and device I/O that the USB status query needs, as small
// interfaces: the real ones (devices_windows.h) use the registry calls and
// overlapped file I/O, the tests use fakes. A key or a device is used by
// one task at a time; Devices may be used from several tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessary::winspool {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::byte> data;
};

// An open registry key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The name of the subkey at index (0, 1, 2, …); nullopt after the last.
  virtual Expected<std::optional<std::u16string>> subkeyName(std::uint32_t index) = 0;
  // Opens a key below this one for reading its values.
  virtual Expected<std::unique_ptr<RegistryKey>> openForValues(std::u16string_view path) = 0;
  // A value's type and data; nullopt when it is missing or unreadable.
  virtual std::optional<RegistryValue> value(std::u16string_view name) = 0;
};

// What one transfer did. A transfer still going at its deadline, or when
// its context ends, is cancelled and waited for, so when it returns nothing
// of it is pending: the buffer may go, and no late read can take bytes
// meant for a later one.
struct Transfer {
  std::size_t count = 0;
  // The transfer failed; for a cancelled one, the context's error (not set
  // for a time-out).
  Error err;
  // The deadline came first; nothing was transferred.
  bool timedOut = false;
  // The context ended first; nothing was transferred.
  bool cancelled = false;
};

// A device opened for reading and writing; closed when destroyed.
class Device {
 public:
  virtual ~Device() = default;
  virtual Transfer write(std::span<const std::uint8_t> data, const Context& ctx, TimePoint deadline) = 0;
  // Returns as soon as the device completes the read, with the bytes it
  // had: possibly none.
  virtual Transfer read(std::span<std::uint8_t> buf, const Context& ctx, TimePoint deadline) = 0;
};

class Devices {
 public:
  virtual ~Devices() = default;
  // Opens a key below HKEY_LOCAL_MACHINE for listing its subkeys.
  virtual Expected<std::unique_ptr<RegistryKey>> openLocalMachine(std::u16string_view path) = 0;
  // Opens a device path (\\?\…) for reading and writing, shared.
  virtual Expected<std::unique_ptr<Device>> open(std::u16string_view path) = 0;
};

}  // namespace tessary::winspool
