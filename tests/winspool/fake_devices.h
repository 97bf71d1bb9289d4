// Fakes of the registry and USB devices for the status query: a class key
// with device-interface entries, and devices that answer from a script of
// reads. Every open and close is logged, so tests can see the order. A
// transfer keeps the real one's rules for its context: one whose context
// has ended is not started, and one that blocks ends when its context
// does. Used by one task at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "winspool/devices.h"

namespace tessary::testing {

using winspool::Device;
using winspool::Devices;
using winspool::RegistryKey;
using winspool::RegistryValue;
using winspool::Transfer;

inline RegistryValue sz(std::u16string s, std::uint32_t type = winspool::kRegSz) {
  RegistryValue v{type, {}};
  s.push_back(u'\0');
  v.data.resize(s.size() * 2);
  std::memcpy(v.data.data(), s.data(), v.data.size());
  return v;
}

template <class T>
RegistryValue number(T n, std::uint32_t type) {
  RegistryValue v{type, std::vector<std::byte>(sizeof(T))};
  std::memcpy(v.data.data(), &n, sizeof(T));
  return v;
}

inline RegistryValue dword(std::uint32_t n) { return number(n, winspool::kRegDword); }
inline RegistryValue qword(std::uint64_t n) { return number(n, winspool::kRegQword); }

// One device interface under the class key.
struct FakeInterface {
  std::u16string key;  // e.g. ##?#USB#VID_0519&PID_2013#0001#{…}
  std::map<std::u16string, RegistryValue> params;
  bool paramsOpen = true;
};

// What one read of a device does: deliver bytes (none: a zero-byte read),
// fail, reach its deadline at once, or block until its deadline or the end
// of its context.
struct ReadStep {
  std::vector<std::uint8_t> bytes;
  Error err;
  bool timeout = false;
  bool blocks = false;
};
inline ReadStep bytes(std::vector<std::uint8_t> b) { return ReadStep{std::move(b)}; }
inline ReadStep readError(std::uint32_t code) { return ReadStep{{}, Error::system(code)}; }
inline ReadStep timeout() { return ReadStep{{}, {}, true}; }
inline ReadStep blocks() { return ReadStep{{}, {}, false, true}; }

// A printer's device: its reads in order (reads past the script time out)
// and what its write does (or that it blocks).
struct FakeDeviceScript {
  std::deque<ReadStep> reads;
  Transfer write{12};
  bool writeBlocks = false;
};

// A transfer that has no data until its deadline or the end of ctx.
inline Transfer blockUntil(const Context& ctx, TimePoint deadline) {
  if (ctx.waitUntil(deadline)) return Transfer{0, ctx.err(), false, true};
  return Transfer{0, {}, true};
}

class FakeDevices : public Devices {
 public:
  std::vector<FakeInterface> interfaces;
  // Listing the class key fails at this index (after that many names).
  std::size_t listFailsAt = SIZE_MAX;
  std::uint32_t classKeyError = 0;
  std::map<std::u16string, std::uint32_t> openErrors;  // device path → error
  std::map<std::u16string, FakeDeviceScript> devices;

  // What happened.
  std::vector<std::string> events;
  std::vector<std::u16string> opened;  // device paths, in order tried
  std::vector<std::uint8_t> written;
  std::vector<std::size_t> readSizes;
  std::u16string classKeyPath;
  // Called as each read or write begins.
  std::function<void()> onTransfer;

  Expected<std::unique_ptr<RegistryKey>> openLocalMachine(std::u16string_view path) override {
    classKeyPath = path;
    if (classKeyError != 0) return fail(Error::system(classKeyError));
    events.push_back("open class key");
    return std::unique_ptr<RegistryKey>(new ClassKey(*this));
  }

  Expected<std::unique_ptr<Device>> open(std::u16string_view path) override {
    opened.emplace_back(path);
    if (auto e = openErrors.find(std::u16string(path)); e != openErrors.end()) return fail(Error::system(e->second));
    auto d = devices.find(std::u16string(path));
    if (d == devices.end()) return fail(Error::system(2));
    events.push_back("open device");
    return std::unique_ptr<Device>(new ScriptedDevice(*this, d->second));
  }

 private:
  class ParamsKey : public RegistryKey {
   public:
    ParamsKey(FakeDevices& f, const FakeInterface& i) : f_(f), i_(i) {}
    ~ParamsKey() override { f_.events.push_back("close params"); }
    Expected<std::optional<std::u16string>> subkeyName(std::uint32_t) override { return std::nullopt; }
    Expected<std::unique_ptr<RegistryKey>> openForValues(std::u16string_view) override { return fail(Error::system(2)); }
    std::optional<RegistryValue> value(std::u16string_view name) override {
      auto v = i_.params.find(std::u16string(name));
      if (v == i_.params.end()) return std::nullopt;
      return v->second;
    }

   private:
    FakeDevices& f_;
    const FakeInterface& i_;
  };

  class ClassKey : public RegistryKey {
   public:
    explicit ClassKey(FakeDevices& f) : f_(f) {}
    ~ClassKey() override { f_.events.push_back("close class key"); }
    Expected<std::optional<std::u16string>> subkeyName(std::uint32_t index) override {
      if (index >= f_.listFailsAt) return fail(Error::system(1011));
      if (index >= f_.interfaces.size()) return std::nullopt;
      return f_.interfaces[index].key;
    }
    Expected<std::unique_ptr<RegistryKey>> openForValues(std::u16string_view path) override {
      for (const auto& i : f_.interfaces) {
        if (i.key + u"\\#\\Device Parameters" == path && i.paramsOpen) {
          f_.events.push_back("open params");
          return std::unique_ptr<RegistryKey>(new ParamsKey(f_, i));
        }
      }
      return fail(Error::system(2));
    }
    std::optional<RegistryValue> value(std::u16string_view) override { return std::nullopt; }

   private:
    FakeDevices& f_;
  };

  class ScriptedDevice : public Device {
   public:
    ScriptedDevice(FakeDevices& f, FakeDeviceScript& s) : f_(f), s_(s) {}
    ~ScriptedDevice() override { f_.events.push_back("close device"); }
    Transfer write(std::span<const std::uint8_t> data, const Context& ctx, TimePoint deadline) override {
      f_.events.push_back("write");
      if (f_.onTransfer) f_.onTransfer();
      if (ctx.done()) return Transfer{0, ctx.err(), false, true};
      if (s_.writeBlocks) return blockUntil(ctx, deadline);
      if (s_.write.count > 0) f_.written.insert(f_.written.end(), data.begin(), data.end());
      return s_.write;
    }
    Transfer read(std::span<std::uint8_t> buf, const Context& ctx, TimePoint deadline) override {
      f_.events.push_back("read");
      f_.readSizes.push_back(buf.size());
      if (f_.onTransfer) f_.onTransfer();
      if (ctx.done()) return Transfer{0, ctx.err(), false, true};
      if (s_.reads.empty()) return Transfer{0, {}, true};
      ReadStep step = s_.reads.front();
      s_.reads.pop_front();
      if (step.blocks) return blockUntil(ctx, deadline);
      if (step.err || step.timeout) return Transfer{0, step.err, step.timeout};
      std::size_t n = std::min(step.bytes.size(), buf.size());
      std::copy_n(step.bytes.begin(), n, buf.begin());
      return Transfer{n};
    }

   private:
    FakeDevices& f_;
    FakeDeviceScript& s_;
  };
};

}  // namespace tessary::testing
