#include "winspool/spooler_printing.h"

#include "winspool/printers.h"
#include "winspool/raw.h"

namespace tessary::winspool {

Expected<std::vector<std::string>> SpoolerPrinting::EnumPrinters() { return winspool::EnumPrinters(p_.spooler); }

Error SpoolerPrinting::PrintRaw(std::string_view printerName, std::span<const std::uint8_t> data) {
  return winspool::PrintRaw(p_.spooler, printerName, data);
}

Error SpoolerPrinting::SystemPrint(const Context& ctx, std::string_view printerName, std::string_view file) {
  return winspool::SystemPrint(p_.launcher, p_.files, ctx, printerName, file, settings_.viewer);
}

Expected<USBPrinterStatus> SpoolerPrinting::USBStatusQuery(const Context& ctx, std::string_view printerName,
                                                           std::int64_t timeoutMs) {
  return winspool::USBStatusQuery(p_.spooler, p_.devices, p_.pacer, ctx, printerName, timeoutMs, settings_.usb);
}

Expected<ConfirmResult> SpoolerPrinting::ConfirmPrintJob(const Context& ctx, std::string_view printerName,
                                                         std::int64_t sinceUnixMs, std::int64_t timeoutMs) {
  return winspool::ConfirmPrintJob(p_.spooler, p_.pacer, ctx, printerName, sinceUnixMs, timeoutMs,
                                   settings_.confirm);
}

std::unique_ptr<Printing> makeSpoolerPrinting(PrintingParts parts, PrintingSettings settings) {
  return std::make_unique<SpoolerPrinting>(parts, settings);
}

}  // namespace tessary::winspool
