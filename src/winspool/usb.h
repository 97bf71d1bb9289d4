// The live status of a USB receipt printer: its port from the spooler, its
// device from the registry's USB printer interface class, then the four
// ESC/POS real-time status requests and their four reply bytes. Plain
// functions over a Spooler, Devices and a Pacer; the query blocks the
// calling task up to its time limit, and its context's end cuts it short.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "winspool/devices.h"
#include "winspool/pacer.h"
#include "winspool/printing.h"
#include "winspool/spooler.h"

namespace tessary::winspool {

// The device-interface class of USB printers.
inline constexpr std::u16string_view kUsbPrinterClassKey =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

// DLE EOT 1 to 4: printer status, off-line cause, error cause, roll paper.
inline constexpr std::array<std::uint8_t, 12> kStatusQuery = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                                              0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

struct USBSettings {
  // The pause after a read that brought nothing. The USB printing driver
  // completes a read at once with 0 bytes while the printer has nothing
  // to send yet, so an empty read is not the end of the reply.
  Duration emptyReadPause = std::chrono::milliseconds(15);
};

// The status of a printer on a USB port (the first "USB…" of its port
// list). Errors: those of GetPrinterPort unchanged; "unsupported: port '…'
// is not a USB port" with the whole port string; "could not open USB
// DeviceClasses: …"; "disconnected: not connected (unplugged or powered
// off?)"; "disconnected: cannot open USB device: …"; "cannot write status
// query: …"; "status query cancelled: …" with the context's error when ctx
// ends first. No reply, a short one, a read error and a time-out are not
// errors but a status that is not Answered; empty reads are retried after
// a pause until the time limit.
Expected<USBPrinterStatus> USBStatusQuery(Spooler& spooler, Devices& devices, Pacer& pacer, const Context& ctx,
                                          std::string_view printerName, std::int64_t timeoutMs,
                                          const USBSettings& settings = {});

// The port a status query talks to, from a printer's port string: the
// first entry of the comma-separated list, spaces trimmed, that starts with
// "USB" in capitals; nullopt when there is none.
std::optional<std::string> firstUsbPort(std::string_view ports);

// The decision on `received` bytes of the reply (only the first
// min(received, 4) of `reply` count).
USBPrinterStatus classifyStatus(std::size_t received, const std::array<std::uint8_t, 4>& reply);

// The device paths of the class key's device interfaces whose parameters
// name this port ("Base Name" USB, "Port Number" n for the port USB%03d),
// in registry order. A listing that fails part-way keeps what it read.
std::vector<std::u16string> findCandidates(RegistryKey& classKey, std::string_view port);

// "USB" followed by the number, at least three digits.
std::string usbPortName(std::uint64_t number);

}  // namespace tessary::winspool
