// The Printing interface over its parts: the spooler, the registry and
// devices, the launcher and files for the viewer, and the poll clock. The
// Windows program uses makeWindowsPrinting (printing_windows.h); tests pass
// fakes. Safe from several tasks at once as far as the parts are.
#pragma once

#include <memory>

#include "platform/process.h"
#include "winspool/confirm.h"
#include "winspool/devices.h"
#include "winspool/pacer.h"
#include "winspool/printing.h"
#include "winspool/spooler.h"
#include "winspool/usb.h"
#include "winspool/viewer.h"

namespace tessary::winspool {

struct PrintingSettings {
  ViewerSettings viewer;
  ConfirmSettings confirm;
  USBSettings usb;
};

// The parts must outlive the result.
struct PrintingParts {
  Spooler& spooler;
  Devices& devices;
  platform::Launcher& launcher;
  Files& files;
  Pacer& pacer;
};

class SpoolerPrinting : public Printing {
 public:
  SpoolerPrinting(PrintingParts parts, PrintingSettings settings) : p_(parts), settings_(settings) {}

  Expected<std::vector<std::string>> EnumPrinters() override;
  Error PrintRaw(std::string_view printerName, std::span<const std::uint8_t> data) override;
  Error SystemPrint(const Context& ctx, std::string_view printerName, std::string_view file) override;
  Expected<USBPrinterStatus> USBStatusQuery(const Context& ctx, std::string_view printerName,
                                            std::int64_t timeoutMs) override;
  Expected<ConfirmResult> ConfirmPrintJob(const Context& ctx, std::string_view printerName, std::int64_t sinceUnixMs,
                                          std::int64_t timeoutMs) override;

 private:
  PrintingParts p_;
  const PrintingSettings settings_;
};

std::unique_ptr<Printing> makeSpoolerPrinting(PrintingParts parts, PrintingSettings settings = {});

}  // namespace tessary::winspool
