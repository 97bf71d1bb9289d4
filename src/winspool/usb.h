// The live status of a USB receipt printer: its port from the spooler, its
// device from the registry's USB printer interface class, then the four
// ESC/POS real-time status requests and their four reply bytes. Plain
// functions over a Spooler and Devices; the query blocks the calling task
// up to its time limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winspool/devices.h"
#include "winspool/printing.h"
#include "winspool/spooler.h"

namespace tessary::winspool {

// The device-interface class of USB printers.
inline constexpr std::u16string_view kUsbPrinterClassKey =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

// DLE EOT 1 to 4: printer status, off-line cause, error cause, roll paper.
inline constexpr std::array<std::uint8_t, 12> kStatusQuery = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                                              0x10, 0x04, 0x03, 0x10, 0x04, 0x04};

// The status of a printer on a port "USB…". Errors: those of GetPrinterPort
// unchanged; "unsupported: port '…' is not a USB port"; "could not open USB
// DeviceClasses: …"; "disconnected: not connected (unplugged or powered
// off?)"; "disconnected: cannot open USB device: …"; "cannot write status
// query: …". No reply, a short one, a read error and a time-out are not
// errors but a status that is not Answered.
Expected<USBPrinterStatus> USBStatusQuery(Spooler& spooler, Devices& devices, std::string_view printerName,
                                          std::int64_t timeoutMs);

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
