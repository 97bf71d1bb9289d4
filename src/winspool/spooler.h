// The print spooler as the printing logic sees it: the spooler procedures
// one for one, each giving back its result and the thread's last error, and
// the spooler's records in their Windows layout.
//
// The logic (printers.h, raw.h, confirm.h, usb.h) is written against this
// interface only, so it builds and is tested natively against a fake; the
// binding to "winspool.drv" (spooler_windows.h) implements it on Windows.
// An implementation must allow calls from several tasks at once; a printer
// handle is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessary::winspool {

// A printer handle as the spooler gives it out; 0 is none.
using PrinterHandle = std::uintptr_t;

// What one spooler call gave back.
struct SpoolResult {
  // The procedure's result; the spooler's calls succeed with non-zero.
  std::uintptr_t value = 0;
  // The calling thread's last error, read right after the call.
  std::uint32_t lastError = 0;
  // Set when the library or the procedure could not be loaded, so no call
  // was made (value is then 0).
  Error unbound;

  bool ok() const { return value != 0; }
  // Why a failed call failed: the binding's error, or the system's text for
  // lastError.
  Error error() const;
};

// The records read here, laid out as the documented Windows structures
// (PRINTER_INFO_4W, PRINTER_INFO_2W, SYSTEMTIME, JOB_INFO_1W, DOC_INFO_1W)
// so that a spooler's buffer can be read without Windows headers. The
// binding checks that the layouts agree.
struct PrinterInfo4 {
  const char16_t* pPrinterName;
  const char16_t* pServerName;
  std::uint32_t Attributes;
};

struct PrinterInfo2 {
  const char16_t* pServerName;
  const char16_t* pPrinterName;
  const char16_t* pShareName;
  const char16_t* pPortName;
  const char16_t* pDriverName;
  const char16_t* pComment;
  const char16_t* pLocation;
  const void* pDevMode;
  const char16_t* pSepFile;
  const char16_t* pPrintProcessor;
  const char16_t* pDatatype;
  const char16_t* pParameters;
  const void* pSecurityDescriptor;
  std::uint32_t Attributes;
  std::uint32_t Priority;
  std::uint32_t DefaultPriority;
  std::uint32_t StartTime;
  std::uint32_t UntilTime;
  std::uint32_t Status;
  std::uint32_t cJobs;
  std::uint32_t AveragePPM;
};

struct SystemTime {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};

struct JobInfo1 {
  std::uint32_t JobId;
  const char16_t* pPrinterName;
  const char16_t* pMachineName;
  const char16_t* pUserName;
  const char16_t* pDocument;
  const char16_t* pDatatype;
  const char16_t* pStatus;
  std::uint32_t Status;
  std::uint32_t Priority;
  std::uint32_t Position;
  std::uint32_t TotalPages;
  std::uint32_t PagesPrinted;
  SystemTime Submitted;
};

struct DocInfo1 {
  const char16_t* pDocName;
  const char16_t* pOutputFile;
  const char16_t* pDatatype;
};

inline constexpr std::uint32_t kPrinterEnumLocal = 2;
inline constexpr std::uint32_t kPrinterEnumConnections = 4;
inline constexpr std::uint32_t kJobControlDelete = 5;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidPrinterName = 1801;

// JOB_INFO_1 Status bits (JOB_STATUS_…).
inline constexpr std::uint32_t kJobStatusError = 0x2;
inline constexpr std::uint32_t kJobStatusDeleting = 0x4;
inline constexpr std::uint32_t kJobStatusOffline = 0x20;
inline constexpr std::uint32_t kJobStatusPaperOut = 0x40;
inline constexpr std::uint32_t kJobStatusPrinted = 0x80;
inline constexpr std::uint32_t kJobStatusDeleted = 0x100;
inline constexpr std::uint32_t kJobStatusBlockedDevq = 0x200;
inline constexpr std::uint32_t kJobStatusUserIntervention = 0x400;
inline constexpr std::uint32_t kJobStatusComplete = 0x1000;
inline constexpr std::uint32_t kJobStatusRetained = 0x2000;

// A record that grew between the sizing call and the read (a job or a
// printer added meanwhile) makes the read fail with
// ERROR_INSUFFICIENT_BUFFER; the pair of calls is made this often in all
// before that counts as a failure.
inline constexpr int kSizingAttempts = 4;

// The spooler procedures, with the Windows names and argument order. Every
// out-parameter is written only by the spooler; the caller sets it first.
class Spooler {
 public:
  virtual ~Spooler() = default;

  virtual SpoolResult OpenPrinter(const char16_t* name, PrinterHandle* printer) = 0;
  virtual SpoolResult ClosePrinter(PrinterHandle printer) = 0;
  virtual SpoolResult StartDocPrinter(PrinterHandle printer, const DocInfo1& doc) = 0;
  virtual SpoolResult EndDocPrinter(PrinterHandle printer) = 0;
  virtual SpoolResult AbortPrinter(PrinterHandle printer) = 0;
  virtual SpoolResult StartPagePrinter(PrinterHandle printer) = 0;
  virtual SpoolResult EndPagePrinter(PrinterHandle printer) = 0;
  virtual SpoolResult WritePrinter(PrinterHandle printer, const void* data, std::uint32_t size,
                                   std::uint32_t* written) = 0;
  virtual SpoolResult EnumPrinters(std::uint32_t flags, std::uint32_t level, std::byte* buf, std::uint32_t size,
                                   std::uint32_t* needed, std::uint32_t* returned) = 0;
  virtual SpoolResult GetPrinter(PrinterHandle printer, std::uint32_t level, std::byte* buf, std::uint32_t size,
                                 std::uint32_t* needed) = 0;
  virtual SpoolResult EnumJobs(PrinterHandle printer, std::uint32_t firstJob, std::uint32_t noJobs,
                               std::uint32_t level, std::byte* buf, std::uint32_t size, std::uint32_t* needed,
                               std::uint32_t* returned) = 0;
  virtual SpoolResult SetJob(PrinterHandle printer, std::uint32_t jobId, std::uint32_t level, void* job,
                             std::uint32_t command) = 0;
};

// An open printer: ClosePrinter on every way out of the code that opened
// it; the result is ignored.
class OpenedPrinter {
 public:
  OpenedPrinter(Spooler& spooler, PrinterHandle h) : spooler_(spooler), h_(h) {}
  ~OpenedPrinter() { spooler_.ClosePrinter(h_); }
  OpenedPrinter(const OpenedPrinter&) = delete;
  OpenedPrinter& operator=(const OpenedPrinter&) = delete;
  PrinterHandle get() const { return h_; }

 private:
  Spooler& spooler_;
  PrinterHandle h_;
};

// The i-th record of type T in a spooler buffer (copied out, so the buffer
// needs no particular alignment). The caller checks that it lies inside.
template <class T>
T recordAt(std::span<const std::byte> buf, std::size_t i) {
  T rec;
  std::memcpy(&rec, buf.data() + i * sizeof(T), sizeof(T));
  return rec;
}

// The records a successful call placed in buf: `returned` of them, but no
// more than the buffer holds nor than `limit`.
inline std::size_t recordCount(std::size_t bufSize, std::size_t recordSize, std::uint32_t returned,
                               std::size_t limit) {
  std::size_t n = bufSize / recordSize;
  if (returned < n) n = returned;
  return n < limit ? n : limit;
}

}  // namespace tessary::winspool

