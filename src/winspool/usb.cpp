#include "winspool/usb.h"

#include <cstring>
#include <memory>

#include "base/text.h"
#include "winspool/confirm.h"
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

// Sends the requests and collects up to four reply bytes, all within one
// deadline. A write that does not finish in time answers like no reply.
Expected<USBPrinterStatus> ask(Device& device, std::int64_t timeoutMs) {
  const TimePoint deadline = addMs(Clock::now(), timeoutMs);
  Transfer w = device.write(kStatusQuery, deadline);
  if (w.timedOut) return kUnresponsive;
  if (w.err) return fail(Error::wrap("cannot write status query", w.err));

  std::array<std::uint8_t, 4> reply{};
  std::size_t total = 0;
  while (total < reply.size() && Clock::now() < deadline) {
    Transfer r = device.read(std::span(reply).subspan(total), deadline);
    if (r.timedOut || r.err || r.count == 0) break;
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

Expected<USBPrinterStatus> USBStatusQuery(Spooler& spooler, Devices& devices, std::string_view printerName,
                                          std::int64_t timeoutMs) {
  auto port = GetPrinterPort(spooler, printerName);
  if (!port) return fail(port.error());
  if (!port->starts_with("USB")) {
    return fail(Error::make("unsupported: port '" + *port + "' is not a USB port"));
  }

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
  return ask(**device, timeoutMs);
}

}  // namespace tessary::winspool
