// The printer list and one printer's port, read from the spooler with
// EnumPrintersW. Plain functions over a Spooler; safe from any task.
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
// setting the size) gives an empty list.
Expected<std::vector<std::string>> EnumPrinters(Spooler& spooler);

// The port string of the first printer whose name is exactly printerName;
// "" when its port is null.
Expected<std::string> GetPrinterPort(Spooler& spooler, std::string_view printerName);

}  // namespace tessary::winspool
