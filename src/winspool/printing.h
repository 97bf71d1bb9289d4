// The printing work the agent asks for: the printer list, raw bytes through
// the spooler, documents through the outside viewer, a USB receipt
// printer's live status, and the confirmation that print jobs have left the
// queue.
//
// The agent's operations talk only to this interface; the spooler-backed
// implementation lives beside it, and the operations' tests use a fake.
// Every call runs on the caller's task and blocks it while the spooler, the
// viewer or the device works; calls may come from several tasks at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessary::winspool {

// A USB receipt printer's answer to the real-time status requests.
struct USBPrinterStatus {
  // On line with no fault, from a well-formed reply.
  bool Ready = false;
  // Why it is not ready; empty when Ready.
  std::string Reason;
  // Four status bytes arrived and all passed the fixed-bit test.
  bool Answered = false;

  friend bool operator==(const USBPrinterStatus&, const USBPrinterStatus&) = default;
};

// A printer operation given an empty printer name.
inline const Error ErrNoPrinterName = Error::make("no printer name given");

inline constexpr std::string_view ConfirmPrinted = "printed";
inline constexpr std::string_view ConfirmCancelled = "cancelled";
inline constexpr std::string_view ConfirmUnverified = "unverified";

// What became of the jobs submitted since a moment.
struct ConfirmResult {
  // ConfirmPrinted, ConfirmCancelled or ConfirmUnverified.
  std::string Status;
  // Why they were cancelled or could not be verified; empty for printed.
  std::string Reason;

  friend bool operator==(const ConfirmResult&, const ConfirmResult&) = default;
};

class Printing {
 public:
  virtual ~Printing() = default;

  // The names of the local printers and the user's printer connections, in
  // the spooler's order.
  virtual Expected<std::vector<std::string>> EnumPrinters() = 0;

  // Sends the bytes unchanged to the printer as one "RAW" document of one
  // page.
  virtual Error PrintRaw(std::string_view printerName, std::span<const std::uint8_t> data) = 0;

  // Prints a document file through the viewer in the program's "bin"
  // folder.
  virtual Error SystemPrint(const Context& ctx, std::string_view printerName, std::string_view file) = 0;

  // Asks a printer on a USB port for its real-time status, waiting up to
  // timeoutMs for the reply. A printer that is not on a USB port fails with
  // a text holding "unsupported"; one whose device is absent or cannot be
  // opened with a text holding "disconnected".
  virtual Expected<USBPrinterStatus> USBStatusQuery(const Context& ctx, std::string_view printerName,
                                                    std::int64_t timeoutMs) = 0;

  // Watches the printer's queue until the jobs submitted since sinceUnixMs
  // (less a small margin) have left it, cancelling them on a printer fault
  // or when timeoutMs has passed. Fails only for a name that cannot reach
  // the spooler.
  virtual Expected<ConfirmResult> ConfirmPrintJob(const Context& ctx, std::string_view printerName,
                                                  std::int64_t sinceUnixMs, std::int64_t timeoutMs) = 0;
};

}  // namespace tessary::winspool
