#include "winspool/usb.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "winspool/printers.h"

namespace tessary::winspool {

namespace {

// Below each interface's key, where its port is described.
constexpr std::u16string_view kParamsSuffix = u"\\#\\Device Parameters";

// What a reply that is not well-formed, or missing, gives.
const USBPrinterStatus kUnresponsive{false, "printer is unresponsive (busy, offline, or cover open)", false};
const USBPrinterStatus kUnrecognized{false, "unrecognized status reply", false};

// Faults in the order they are tested; the first that holds decides. Bytes:
// 0 printer status, 1 off-line cause, 2 error cause, 3 roll paper sensor.
struct Fault {
  std::size_t byte;
  std::uint8_t mask;
  std::string_view reason;
};
constexpr Fault kFaults[] = {
    {1, 0x04, "cover is open"},
    {3, 0x60, "out of paper or the cover is open"},  // roll paper end
    {1, 0x20, "out of paper or the cover is open"},  // stopped by paper end
    {2, 0x08, "reporting an auto-cutter error"},
    {2, 0x60, "reporting an error"},  // unrecoverable or auto-recoverable
    {1, 0x40, "reporting an error"},  // error occurred
    {0, 0x08, "offline"},
};

// Every ESC/POS status byte has bit 0 clear, bit 1 set, bit 4 set, bit 7
// clear.
bool wellFormed(std::uint8_t b) { return (b & 0x93) == 0x12; }

std::u16string stringValue(const std::optional<RegistryValue>& v) {
  if (!v || (v->type != kRegSz && v->type != kRegExpandSz)) return {};
  std::u16string s(v->data.size() / 2, u'\0');
  std::memcpy(s.data(), v->data.data(), s.size() * 2);
  return s.substr(0, s.find(u'\0'));
}

std::uint64_t integerValue(const std::optional<RegistryValue>& v) {
  if (!v) return 0;
  if (v->type == kRegDword && v->data.size() == 4) {
    std::uint32_t n = 0;
    std::memcpy(&n, v->data.data(), 4);
    return n;
  }
  if (v->type == kRegQword && v->data.size() == 8) {
    std::uint64_t n = 0;
    std::memcpy(&n, v->data.data(), 8);
    return n;
  }
  return 0;
}

// The interface's device path: its key name with "##?#" back to "\\?\".
std::u16string devicePath(std::u16string name) {
  if (auto at = name.find(u"##?#"); at != std::u16string::npos) name.replace(at, 4, u"\\\\?\\");
  return name;
}

Error cancelled(const Error& why) { return Error::wrap("status query cancelled", why); }

// Sends the requests and collects up to four reply bytes, all within one
// deadline. A write that does not finish in time answers like no reply.
Expected<USBPrinterStatus> ask(Device& device, Pacer& pacer, const Context& ctx, std::int64_t timeoutMs,
                               const USBSettings& settings) {
  const TimePoint deadline = addMs(pacer.now(), timeoutMs);
  Transfer w = device.write(kStatusQuery, ctx, deadline);
  if (w.cancelled) return fail(cancelled(w.err));
  if (w.timedOut) return kUnresponsive;
  if (w.err) return fail(Error::wrap("cannot write status query", w.err));

  std::array<std::uint8_t, 4> reply{};
  std::size_t total = 0;
  while (total < reply.size() && pacer.now() < deadline) {
    Transfer r = device.read(std::span(reply).subspan(total), ctx, deadline);
    if (r.cancelled) return fail(cancelled(r.err));
    if (r.timedOut || r.err) break;
    if (r.count == 0) {
      // Nothing yet: ask again a little later, not at once, so a silent
      // printer does not keep a core busy until the deadline.
      Duration left = std::max(Duration::zero(), deadline - pacer.now());
      if (Error e = pacer.pause(ctx, std::min(settings.emptyReadPause, left))) return fail(cancelled(e));
      continue;
    }
    total += std::min(r.count, reply.size() - total);
  }
  return classifyStatus(total, reply);
}

}  // namespace

std::string usbPortName(std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "USB" + digits;
}

USBPrinterStatus classifyStatus(std::size_t received, const std::array<std::uint8_t, 4>& reply) {
  if (received < reply.size()) return kUnresponsive;
  for (std::uint8_t b : reply) {
    if (!wellFormed(b)) return kUnrecognized;
  }
  for (const Fault& f : kFaults) {
    if (reply[f.byte] & f.mask) return USBPrinterStatus{false, std::string(f.reason), true};
  }
  return USBPrinterStatus{true, "", true};
}

std::vector<std::u16string> findCandidates(RegistryKey& classKey, std::string_view port) {
  std::vector<std::u16string> names;
  for (std::uint32_t i = 0;; ++i) {
    auto name = classKey.subkeyName(i);
    if (!name || !*name) break;
    names.push_back(std::move(**name));
  }
  std::vector<std::u16string> paths;
  for (auto& name : names) {
    std::u16string base;
    std::uint64_t number = 0;
    {
      auto params = classKey.openForValues(name + std::u16string(kParamsSuffix));
      if (!params) continue;
      base = stringValue((*params)->value(u"Base Name"));
      number = integerValue((*params)->value(u"Port Number"));
    }
    if (base == u"USB" && usbPortName(number) == port) paths.push_back(devicePath(std::move(name)));
  }
  return paths;
}

std::optional<std::string> firstUsbPort(std::string_view ports) {
  while (!ports.empty()) {
    std::size_t comma = ports.find(',');
    std::string_view entry = ports.substr(0, comma);
    ports = comma == std::string_view::npos ? std::string_view() : ports.substr(comma + 1);
    entry.remove_prefix(std::min(entry.find_first_not_of(' '), entry.size()));
    entry.remove_suffix(entry.size() - (entry.find_last_not_of(' ') + 1));
    if (entry.starts_with("USB")) return std::string(entry);
  }
  return std::nullopt;
}

Expected<USBPrinterStatus> USBStatusQuery(Spooler& spooler, Devices& devices, Pacer& pacer, const Context& ctx,
                                          std::string_view printerName, std::int64_t timeoutMs,
                                          const USBSettings& settings) {
  if (Error e = ctx.err()) return fail(cancelled(e));
  auto ports = GetPrinterPort(spooler, printerName);
  if (!ports) return fail(ports.error());
  // A printer may be pooled over several ports; the device behind its
  // first USB port is asked.
  std::optional<std::string> port = firstUsbPort(*ports);
  if (!port) return fail(Error::make("unsupported: port '" + *ports + "' is not a USB port"));

  auto classKey = devices.openLocalMachine(kUsbPrinterClassKey);
  if (!classKey) return fail(Error::wrap("could not open USB DeviceClasses", classKey.error()));
  std::vector<std::u16string> candidates = findCandidates(**classKey, *port);
  if (candidates.empty()) return fail(Error::make("disconnected: not connected (unplugged or powered off?)"));

  // The first candidate that opens is the device; a stale entry for an
  // unplugged printer may come before the live one.
  Expected<std::unique_ptr<Device>> device = fail(Error());
  for (const auto& path : candidates) {
    device = devices.open(path);
    if (device) break;
  }
  if (!device) return fail(Error::wrap("disconnected: cannot open USB device", device.error()));
  return ask(**device, pacer, ctx, timeoutMs, settings);
}

}  // namespace tessary::winspool
