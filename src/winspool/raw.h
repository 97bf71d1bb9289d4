// Raw printing: the agent's bytes, unchanged, as one spooler document of
// one page. A plain function over a Spooler; safe from any task.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "winspool/spooler.h"

namespace tessary::winspool {

inline constexpr const char16_t* kRawDocName = u"Tessary Raw Print";

// A successful WritePrinter that took nothing at all: going on would loop
// for ever.
inline const Error ErrNothingWritten = Error::make("the spooler took no bytes");

// Opens the printer, starts a "RAW" document and a page, writes every byte
// (as many writes as the spooler needs), ends the page and the document and
// closes the printer. After a failure past the start of the document the
// document is aborted instead of ended, so no partial receipt is printed and
// the caller can safely try again. Fails with "invalid argument" for a name
// holding a NUL and ErrNoPrinterName for an empty one, before any spooler
// call.
Error PrintRaw(Spooler& spooler, std::string_view printerName, std::span<const std::uint8_t> data);

}  // namespace tessary::winspool
