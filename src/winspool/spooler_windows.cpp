#include <windows.h>
#include <winspool.h>

#include <cstddef>
#include <type_traits>

#include "base/text.h"
#include "winspool/lazy_library.h"
#include "winspool/spooler_windows.h"

namespace tessary::winspool {

namespace {

// The mirrors in spooler.h must be the Windows structures byte for byte.
static_assert(sizeof(PrinterInfo4) == sizeof(PRINTER_INFO_4W));
static_assert(offsetof(PrinterInfo4, pPrinterName) == offsetof(PRINTER_INFO_4W, pPrinterName));
static_assert(sizeof(PrinterInfo2) == sizeof(PRINTER_INFO_2W));
static_assert(offsetof(PrinterInfo2, pPrinterName) == offsetof(PRINTER_INFO_2W, pPrinterName));
static_assert(offsetof(PrinterInfo2, pPortName) == offsetof(PRINTER_INFO_2W, pPortName));
static_assert(offsetof(PrinterInfo2, Status) == offsetof(PRINTER_INFO_2W, Status));
static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME));
static_assert(sizeof(JobInfo1) == sizeof(JOB_INFO_1W));
static_assert(offsetof(JobInfo1, JobId) == offsetof(JOB_INFO_1W, JobId));
static_assert(offsetof(JobInfo1, Submitted) == offsetof(JOB_INFO_1W, Submitted));
static_assert(sizeof(char16_t) == sizeof(WCHAR));
static_assert(kErrorInvalidPrinterName == ERROR_INVALID_PRINTER_NAME);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
static_assert(kJobStatusError == JOB_STATUS_ERROR);
static_assert(kJobStatusDeleting == JOB_STATUS_DELETING);
static_assert(kJobStatusOffline == JOB_STATUS_OFFLINE);
static_assert(kJobStatusPaperOut == JOB_STATUS_PAPEROUT);
static_assert(kJobStatusPrinted == JOB_STATUS_PRINTED);
static_assert(kJobStatusDeleted == JOB_STATUS_DELETED);
static_assert(kJobStatusBlockedDevq == JOB_STATUS_BLOCKED_DEVQ);
static_assert(kJobStatusUserIntervention == JOB_STATUS_USER_INTERVENTION);
static_assert(kJobStatusComplete == JOB_STATUS_COMPLETE);
#ifdef JOB_STATUS_RETAINED  // missing from some SDK headers (mingw-w64's)
static_assert(kJobStatusRetained == JOB_STATUS_RETAINED);
#endif
static_assert(offsetof(JobInfo1, Status) == offsetof(JOB_INFO_1W, Status));

// The procedures, in the order of their names below.
enum Proc : std::size_t {
  kOpenPrinter,
  kClosePrinter,
  kStartDocPrinter,
  kEndDocPrinter,
  kAbortPrinter,
  kStartPagePrinter,
  kEndPagePrinter,
  kWritePrinter,
  kEnumPrinters,
  kGetPrinter,
  kEnumJobs,
  kSetJob,
};

const std::vector<const char*> kProcNames = {
    "OpenPrinterW",     "ClosePrinter",   "StartDocPrinterW", "EndDocPrinter", "AbortPrinter", "StartPagePrinter",
    "EndPagePrinter",   "WritePrinter",   "EnumPrintersW",    "GetPrinterW",   "EnumJobsW",    "SetJobW",
};

class SystemLoader final : public Loader {
 public:
  Expected<void*> load(const std::string& library) override {
    auto name = toWide(library);
    if (!name) return fail(name.error());
    // From the system folder only: a library of the same name dropped
    // beside the program (or in the working folder, or on the path) must
    // never be loaded in the spooler's place.
    HMODULE h = ::LoadLibraryExW(name->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) return fail(Error::system(::GetLastError()));
    return static_cast<void*>(h);
  }
  Expected<ProcAddress> lookup(void* library, const char* procedure) override {
    FARPROC p = ::GetProcAddress(static_cast<HMODULE>(library), procedure);
    if (p == nullptr) return fail(Error::system(::GetLastError()));
    return reinterpret_cast<ProcAddress>(p);
  }
};

Loader& systemLoader() {
  static SystemLoader loader;
  return loader;
}

HANDLE handleOf(PrinterHandle h) { return reinterpret_cast<HANDLE>(h); }
LPWSTR wide(const char16_t* s) { return reinterpret_cast<LPWSTR>(const_cast<char16_t*>(s)); }
LPBYTE bytes(std::byte* p) { return reinterpret_cast<LPBYTE>(p); }
LPDWORD dword(std::uint32_t* p) {
  static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
  return reinterpret_cast<LPDWORD>(p);
}

class WinspoolBinding final : public Spooler {
 public:
  explicit WinspoolBinding(std::string library) : lib_(std::move(library), kProcNames, systemLoader()) {}

  SpoolResult OpenPrinter(const char16_t* name, PrinterHandle* printer) override {
    HANDLE h = nullptr;
    SpoolResult r = call<decltype(&::OpenPrinterW)>(kOpenPrinter, wide(name), &h, nullptr);
    *printer = reinterpret_cast<PrinterHandle>(h);
    return r;
  }
  SpoolResult ClosePrinter(PrinterHandle printer) override {
    return call<decltype(&::ClosePrinter)>(kClosePrinter, handleOf(printer));
  }
  SpoolResult StartDocPrinter(PrinterHandle printer, const DocInfo1& doc) override {
    DOC_INFO_1W info{wide(doc.pDocName), wide(doc.pOutputFile), wide(doc.pDatatype)};
    return call<decltype(&::StartDocPrinterW)>(kStartDocPrinter, handleOf(printer), 1,
                                               reinterpret_cast<LPBYTE>(&info));
  }
  SpoolResult EndDocPrinter(PrinterHandle printer) override {
    return call<decltype(&::EndDocPrinter)>(kEndDocPrinter, handleOf(printer));
  }
  SpoolResult AbortPrinter(PrinterHandle printer) override {
    return call<decltype(&::AbortPrinter)>(kAbortPrinter, handleOf(printer));
  }
  SpoolResult StartPagePrinter(PrinterHandle printer) override {
    return call<decltype(&::StartPagePrinter)>(kStartPagePrinter, handleOf(printer));
  }
  SpoolResult EndPagePrinter(PrinterHandle printer) override {
    return call<decltype(&::EndPagePrinter)>(kEndPagePrinter, handleOf(printer));
  }
  SpoolResult WritePrinter(PrinterHandle printer, const void* data, std::uint32_t size,
                           std::uint32_t* written) override {
    return call<decltype(&::WritePrinter)>(kWritePrinter, handleOf(printer), const_cast<void*>(data), DWORD{size},
                                           dword(written));
  }
  SpoolResult EnumPrinters(std::uint32_t flags, std::uint32_t level, std::byte* buf, std::uint32_t size,
                           std::uint32_t* needed, std::uint32_t* returned) override {
    return call<decltype(&::EnumPrintersW)>(kEnumPrinters, DWORD{flags}, nullptr, DWORD{level}, bytes(buf),
                                            DWORD{size}, dword(needed), dword(returned));
  }
  SpoolResult GetPrinter(PrinterHandle printer, std::uint32_t level, std::byte* buf, std::uint32_t size,
                         std::uint32_t* needed) override {
    return call<decltype(&::GetPrinterW)>(kGetPrinter, handleOf(printer), DWORD{level}, bytes(buf), DWORD{size},
                                          dword(needed));
  }
  SpoolResult EnumJobs(PrinterHandle printer, std::uint32_t firstJob, std::uint32_t noJobs, std::uint32_t level,
                       std::byte* buf, std::uint32_t size, std::uint32_t* needed, std::uint32_t* returned) override {
    return call<decltype(&::EnumJobsW)>(kEnumJobs, handleOf(printer), DWORD{firstJob}, DWORD{noJobs}, DWORD{level},
                                        bytes(buf), DWORD{size}, dword(needed), dword(returned));
  }
  SpoolResult SetJob(PrinterHandle printer, std::uint32_t jobId, std::uint32_t level, void* job,
                     std::uint32_t command) override {
    return call<decltype(&::SetJobW)>(kSetJob, handleOf(printer), DWORD{jobId}, DWORD{level},
                                      static_cast<LPBYTE>(job), DWORD{command});
  }

 private:
  // Calls the procedure through its typed pointer and reads the thread's
  // last error right after it. The error is cleared first: a procedure that
  // fails without setting one (Wine's EnumJobsW) would otherwise pass off
  // whatever an earlier call on this thread left, such as a wait's
  // time-out, as its reason.
  template <class Fn, class... Args>
  SpoolResult call(Proc proc, Args... args) {
    auto address = lib_.proc(proc);
    if (!address) return SpoolResult{0, 0, address.error()};
    auto fn = reinterpret_cast<Fn>(*address);
    ::SetLastError(0);
    auto value = fn(args...);
    DWORD err = ::GetLastError();
    using Unsigned = std::make_unsigned_t<decltype(value)>;
    return SpoolResult{static_cast<std::uintptr_t>(static_cast<Unsigned>(value)), err, {}};
  }

  LazyLibrary lib_;
};

}  // namespace

Spooler& winspoolDrv() {
  static WinspoolBinding binding("winspool.drv");
  return binding;
}

std::unique_ptr<Spooler> bindSpooler(const std::string& library) {
  return std::make_unique<WinspoolBinding>(library);
}

}  // namespace tessary::winspool
