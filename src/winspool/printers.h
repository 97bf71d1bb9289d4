// The printer list, read with EnumPrintersW, and one printer's record and
// port, read with OpenPrinterW and GetPrinterW. Plain functions over a
// Spooler; safe from any task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winspool/spooler.h"

namespace tessary::winspool {

// One enumeration reads at most this many records, and a name or port at
// most this many UTF-16 units (a longer one is cut there).
inline constexpr std::size_t kMaxPrinters = 2048;
inline constexpr std::size_t kMaxStringUnits = 2048;

inline const Error ErrPrinterNotFound = Error::make("printer not found");

// A spooler string as UTF-8: up to its first NUL and at most
// kMaxStringUnits units; null reads as "". An unpaired surrogate becomes
// U+FFFD, so the text is always valid UTF-8 (and so valid in JSON).
std::string utf16PtrToString(const char16_t* p);

// The names of the local printers and the user's printer connections, in
// the spooler's order; records without a name are left out. A spooler that
// reports 0 bytes needed (no printers, or a sizing call that failed before
// setting the size) gives an empty list. A list that grows between the
// sizing call and the read is sized again.
Expected<std::vector<std::string>> EnumPrinters(Spooler& spooler);

// The open printer's PRINTER_INFO_2 record followed by the strings it
// points to (valid while the buffer lives); sized again when it grew
// between the two calls.
Expected<std::vector<std::byte>> GetPrinterInfo2(Spooler& spooler, PrinterHandle h);

// The port string of the printer of that name ("" when its port is null),
// which may list several ports, "USB001,USB002". Only this one printer is
// opened, so a connection to a shared printer whose server is away cannot
// stall the lookup of another; the spooler matches the name as Windows
// does, without regard to letter case. Errors: ErrPrinterNotFound,
// "OpenPrinter failed: …", "GetPrinter failed: …", ErrNoPrinterName,
// "invalid argument".
Expected<std::string> GetPrinterPort(Spooler& spooler, std::string_view printerName);

}  // namespace tessary::winspool
