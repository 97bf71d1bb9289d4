#include <windows.h>

#include <algorithm>

#include "logs/console.h"

namespace tessary::logs {

namespace {

// Looks the handle up at every write: a windowed program may have none, and
// SetStdHandle may change it while the program runs.
class StdHandleWriter final : public Writer {
 public:
  explicit StdHandleWriter(DWORD which) : which_(which) {}
  Expected<std::size_t> write(std::string_view data) override {
    HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(Error::system(ERROR_INVALID_HANDLE));
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
    DWORD done = 0;
    if (!WriteFile(h, data.data(), want, &done, nullptr)) return fail(Error::system(GetLastError()));
    return static_cast<std::size_t>(done);
  }

 private:
  DWORD which_;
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

}  // namespace tessary::logs
