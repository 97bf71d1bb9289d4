#include "winspool/raw.h"

#include <algorithm>

#include "base/text.h"
#include "winspool/printing.h"

namespace tessary::winspool {

namespace {

// One write stays well inside the 32-bit length WritePrinter takes.
constexpr std::size_t kMaxWrite = 0x7FFFFFFF;
// Some spoolers (Wine's among them) may leave the written count as it was;
// a value no write of kMaxWrite bytes can report shows that.
constexpr std::uint32_t kCountUnset = 0xFFFFFFFF;

// Every byte, in as many writes as the spooler needs; at least one write,
// so an empty job is still written (with a null pointer and length 0).
Error writeAll(Spooler& spooler, PrinterHandle h, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  do {
    auto chunk = static_cast<std::uint32_t>(std::min(data.size() - done, kMaxWrite));
    std::uint32_t written = kCountUnset;
    SpoolResult r = spooler.WritePrinter(h, chunk == 0 ? nullptr : data.data() + done, chunk, &written);
    if (!r.ok()) return Error::wrap("WritePrinter failed", r.error());
    // A successful write that reports no count took the whole chunk.
    if (written > chunk) written = chunk;
    if (written == 0 && chunk > 0) return Error::wrap("WritePrinter failed", ErrNothingWritten);
    done += written;
  } while (done < data.size());
  return {};
}

Error writePage(Spooler& spooler, PrinterHandle h, std::span<const std::uint8_t> data) {
  if (SpoolResult r = spooler.StartPagePrinter(h); !r.ok()) return Error::wrap("StartPagePrinter failed", r.error());
  Error err = writeAll(spooler, h, data);
  spooler.EndPagePrinter(h);
  return err;
}

}  // namespace

Error PrintRaw(Spooler& spooler, std::string_view printerName, std::span<const std::uint8_t> data) {
  auto name = toUtf16(printerName);
  if (!name) return name.error();
  if (printerName.empty()) return ErrNoPrinterName;

  PrinterHandle h = 0;
  if (SpoolResult r = spooler.OpenPrinter(name->c_str(), &h); !r.ok()) {
    return Error::wrap("OpenPrinter failed", r.error());
  }
  OpenedPrinter printer(spooler, h);

  const DocInfo1 doc{kRawDocName, nullptr, u"RAW"};
  if (SpoolResult r = spooler.StartDocPrinter(h, doc); !r.ok()) {
    return Error::wrap("StartDocPrinter failed", r.error());
  }
  // Only a document that has all its bytes is ended, which hands it to the
  // printer; any other is aborted, since the agent will send the whole
  // receipt again. A failed end leaves the document's fate unknown, so it
  // is aborted too (that fails harmlessly when the job was handed over).
  Error err = writePage(spooler, h, data);
  if (!err) {
    SpoolResult r = spooler.EndDocPrinter(h);
    if (r.ok()) return {};
    err = Error::wrap("EndDocPrinter failed", r.error());
  }
  spooler.AbortPrinter(h);
  return err;
}

}  // namespace tessary::winspool
