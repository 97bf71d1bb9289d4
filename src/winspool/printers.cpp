#include "winspool/printers.h"

#include <optional>

#include "base/text.h"
#include "winspool/printing.h"

namespace tessary::winspool {

namespace {

constexpr std::uint32_t kEnumFlags = kPrinterEnumLocal | kPrinterEnumConnections;

// A filled enumeration buffer and the number of records the spooler says
// it holds.
struct Enumeration {
  std::vector<std::byte> buf;
  std::uint32_t returned = 0;
};

// The two calls at level 4: one to learn the size (whether it succeeded is
// not looked at; a failure before the size was set leaves it 0), one to
// fill a buffer of that size. nullopt when the size is 0. A spooler library
// that cannot be loaded is an error, not an empty list.
Expected<std::optional<Enumeration>> enumerate(Spooler& spooler) {
  SpoolResult r;
  for (int attempt = 0; attempt < kSizingAttempts; ++attempt) {
    std::uint32_t needed = 0;
    std::uint32_t returned = 0;
    SpoolResult sizing = spooler.EnumPrinters(kEnumFlags, 4, nullptr, 0, &needed, &returned);
    if (sizing.unbound) return fail(Error::wrap("EnumPrinters failed", sizing.unbound));
    if (needed == 0) return std::nullopt;
    Enumeration e;
    e.buf.resize(needed);
    r = spooler.EnumPrinters(kEnumFlags, 4, e.buf.data(), needed, &needed, &e.returned);
    if (r.ok()) return e;
    if (r.unbound || r.lastError != kErrorInsufficientBuffer) break;
  }
  return fail(Error::wrap("EnumPrinters failed", r.error()));
}

}  // namespace

std::string utf16PtrToString(const char16_t* p) {
  if (p == nullptr) return {};
  std::size_t n = 0;
  while (n < kMaxStringUnits && p[n] != u'\0') ++n;
  return toUtf8(std::u16string_view(p, n));
}

Expected<std::vector<std::string>> EnumPrinters(Spooler& spooler) {
  auto e = enumerate(spooler);
  if (!e) return fail(e.error());
  std::vector<std::string> names;
  if (!*e) return names;
  const Enumeration& en = **e;
  for (std::size_t i = 0, n = recordCount(en.buf.size(), sizeof(PrinterInfo4), en.returned, kMaxPrinters); i < n;
       ++i) {
    auto rec = recordAt<PrinterInfo4>(en.buf, i);
    if (rec.pPrinterName != nullptr) names.push_back(utf16PtrToString(rec.pPrinterName));
  }
  return names;
}

Expected<std::vector<std::byte>> GetPrinterInfo2(Spooler& spooler, PrinterHandle h) {
  SpoolResult r;
  for (int attempt = 0; attempt < kSizingAttempts; ++attempt) {
    std::uint32_t needed = 0;
    r = spooler.GetPrinter(h, 2, nullptr, 0, &needed);
    if (r.unbound) return fail(r.unbound);
    if (needed == 0) return fail(r.ok() ? Error::make("the spooler gave no printer record") : r.error());
    std::vector<std::byte> buf(needed);
    r = spooler.GetPrinter(h, 2, buf.data(), needed, &needed);
    if (r.ok()) {
      if (buf.size() < sizeof(PrinterInfo2)) return fail(Error::make("the spooler gave a short printer record"));
      return buf;
    }
    if (r.unbound || r.lastError != kErrorInsufficientBuffer) break;
  }
  return fail(r.error());
}

Expected<std::string> GetPrinterPort(Spooler& spooler, std::string_view printerName) {
  auto name = toUtf16(printerName);
  if (!name) return fail(name.error());
  // An empty name would open the local print server, not a printer.
  if (printerName.empty()) return fail(ErrNoPrinterName);

  PrinterHandle h = 0;
  if (SpoolResult r = spooler.OpenPrinter(name->c_str(), &h); !r.ok()) {
    // The spooler's word for "no printer of that name", local or shared.
    // Other failures (no access, a print server that does not answer, the
    // spooler stopped) say what they are.
    if (!r.unbound && r.lastError == kErrorInvalidPrinterName) return fail(ErrPrinterNotFound);
    return fail(Error::wrap("OpenPrinter failed", r.error()));
  }
  OpenedPrinter printer(spooler, h);
  auto info = GetPrinterInfo2(spooler, h);
  if (!info) return fail(Error::wrap("GetPrinter failed", info.error()));
  return utf16PtrToString(recordAt<PrinterInfo2>(*info, 0).pPortName);
}

}  // namespace tessary::winspool
