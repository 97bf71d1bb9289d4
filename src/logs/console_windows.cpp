#include <windows.h>

#include <algorithm>
#include <mutex>

#include "logs/console.h"

namespace tessary::logs {

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// Looks the handle up at every write: a windowed program may have none, and
// joining a console (SetStdHandle) changes it while the program runs.
class StdHandleWriter final : public Writer {
 public:
  explicit StdHandleWriter(DWORD which) : which_(which) {}
  Expected<std::size_t> write(std::string_view data) override {
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(Error::system(ERROR_INVALID_HANDLE));
    if (isConsole(h)) return writeText(h, data);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
    DWORD done = 0;
    if (!WriteFile(h, data.data(), want, &done, nullptr)) return fail(Error::system(GetLastError()));
    return static_cast<std::size_t>(done);
  }

 private:
  // A console shows bytes in its code page (rarely UTF-8), so it is given
  // the text instead.
  Expected<std::size_t> writeText(HANDLE h, std::string_view data) {
    // Held across the write, so that texts reach the screen in the order
    // they were cut.
    std::lock_guard lk(m_);
    std::u16string text = text_.feed(data);
    std::u16string_view rest(text);
    while (!rest.empty()) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8 * 1024));
      DWORD done = 0;
      if (!WriteConsoleW(h, rest.data(), want, &done, nullptr)) return fail(Error::system(GetLastError()));
      if (done == 0) return fail(ErrShortWrite);
      rest.remove_prefix(done);
    }
    return data.size();
  }

  DWORD which_;
  std::mutex m_;
  ConsoleText text_;
};

class SystemConsole final : public ConsoleCalls {
 public:
  Handle usable(Stream s) override {
    HANDLE h = GetStdHandle(which(s));
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    // A value left from a parent's console that did not come with us reads
    // as a handle but is none.
    SetLastError(NO_ERROR);
    if (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return nullptr;
    return h;
  }

  Attach attachToParent() override {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) return Attach::attached;
    return GetLastError() == ERROR_ACCESS_DENIED ? Attach::alreadyAttached : Attach::noConsole;
  }

  Handle openConsoleOutput() override {
    HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

  void setStandard(Stream s, Handle h) override { SetStdHandle(which(s), h); }

 private:
  static DWORD which(Stream s) { return s == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE; }
};

}  // namespace

Writer& standardOutput() {
  static StdHandleWriter w(STD_OUTPUT_HANDLE);
  return w;
}

Writer& standardError() {
  static StdHandleWriter w(STD_ERROR_HANDLE);
  return w;
}

ConsoleCalls& systemConsole() {
  static SystemConsole c;
  return c;
}

}  // namespace tessary::logs
