#include "winspool/printers.h"

#include <optional>

#include "base/text.h"

namespace tessary::winspool {

namespace {

constexpr std::uint32_t kEnumFlags = kPrinterEnumLocal | kPrinterEnumConnections;

// A filled enumeration buffer and the number of records the spooler says
// it holds.
struct Enumeration {
  std::vector<std::byte> buf;
  std::uint32_t returned = 0;
};

// The two calls: one to learn the size (whether it succeeded is not looked
// at; a failure before the size was set leaves it 0), one to fill a buffer
// of exactly that size. nullopt when the size is 0. A spooler library that
// cannot be loaded is an error, not an empty list.
Expected<std::optional<Enumeration>> enumerate(Spooler& spooler, std::uint32_t level) {
  std::uint32_t needed = 0;
  std::uint32_t returned = 0;
  SpoolResult sizing = spooler.EnumPrinters(kEnumFlags, level, nullptr, 0, &needed, &returned);
  if (sizing.unbound) return fail(Error::wrap("EnumPrinters failed", sizing.unbound));
  if (needed == 0) return std::nullopt;
  Enumeration e;
  e.buf.resize(needed);
  SpoolResult r = spooler.EnumPrinters(kEnumFlags, level, e.buf.data(), needed, &needed, &e.returned);
  if (!r.ok()) return fail(Error::wrap("EnumPrinters failed", r.error()));
  return e;
}

template <class T>
std::size_t countOf(const Enumeration& e) {
  return recordCount(e.buf.size(), sizeof(T), e.returned, kMaxPrinters);
}

}  // namespace

std::string utf16PtrToString(const char16_t* p) {
  if (p == nullptr) return {};
  std::size_t n = 0;
  while (n < kMaxStringUnits && p[n] != u'\0') ++n;
  return toUtf8(std::u16string_view(p, n));
}

Expected<std::vector<std::string>> EnumPrinters(Spooler& spooler) {
  auto e = enumerate(spooler, 4);
  if (!e) return fail(e.error());
  std::vector<std::string> names;
  if (!*e) return names;
  const Enumeration& en = **e;
  for (std::size_t i = 0, n = countOf<PrinterInfo4>(en); i < n; ++i) {
    auto rec = recordAt<PrinterInfo4>(en.buf, i);
    if (rec.pPrinterName != nullptr) names.push_back(utf16PtrToString(rec.pPrinterName));
  }
  return names;
}

Expected<std::string> GetPrinterPort(Spooler& spooler, std::string_view printerName) {
  auto e = enumerate(spooler, 2);
  if (!e) return fail(e.error());
  if (!*e) return fail(Error::make("EnumPrinters returned 0 bytes needed"));
  const Enumeration& en = **e;
  for (std::size_t i = 0, n = countOf<PrinterInfo2>(en); i < n; ++i) {
    auto rec = recordAt<PrinterInfo2>(en.buf, i);
    if (utf16PtrToString(rec.pPrinterName) == printerName) return utf16PtrToString(rec.pPortName);
  }
  return fail(ErrPrinterNotFound);
}

}  // namespace tessary::winspool
