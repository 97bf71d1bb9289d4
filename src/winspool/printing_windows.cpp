#include <windows.h>

#include "base/text.h"
#include "platform/handle_windows.h"
#include "platform/instance.h"
#include "platform/launcher_windows.h"
#include "winspool/devices_windows.h"
#include "winspool/printing_windows.h"
#include "winspool/spooler_windows.h"

namespace tessary::winspool {

namespace {

class WindowsFiles final : public Files {
 public:
  Expected<std::string> executablePath() override { return platform::exePath(); }

  Error status(const std::string& path) override {
    auto w = toWide(path);
    if (!w) return w.error();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) return Error::system(::GetLastError());
    return {};
  }

  Error checkReadable(const std::string& path) override {
    auto w = toWide(path);
    if (!w) return w.error();
    platform::UniqueFile h(::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Error::system(::GetLastError());
    return {};
  }
};

// The parts, made before the printing that uses them and gone after it.
struct WindowsParts {
  std::unique_ptr<Devices> devices = makeWindowsDevices();
  std::unique_ptr<platform::Launcher> launcher = platform::makeWindowsLauncher();
  WindowsFiles files;
};

class WindowsPrinting final : private WindowsParts, public SpoolerPrinting {
 public:
  explicit WindowsPrinting(PrintingSettings settings)
      : SpoolerPrinting({winspoolDrv(), *devices, *launcher, files, realPacer()}, settings) {}
};

}  // namespace

std::unique_ptr<Files> makeWindowsFiles() { return std::make_unique<WindowsFiles>(); }

std::unique_ptr<Printing> makeWindowsPrinting(PrintingSettings settings) {
  return std::make_unique<WindowsPrinting>(settings);
}

}  // namespace tessary::winspool
