// The USB status query against Wine's registry and devices: the test
// writes device-interface entries under the USB printer class key and
// printers on USB ports (and removes them again); the devices are ptys that
// tests/winspool/printer_rig.py serves and links into the prefix's
// dosdevices, each answering the status requests in its own way.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "platform/handle_windows.h"
#include "winspool/devices_windows.h"
#include "winspool/printing_windows.h"
#include "winspool/spooler_windows.h"
#include "winspool/usb.h"

namespace tessary::winspool {
namespace {

using namespace std::chrono_literals;

const std::wstring kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::wstring kPrintersKey = L"System\\CurrentControlSet\\Control\\Print\\Printers";
const std::wstring kInterfacePrefix = L"##?#usb#vid_0519&pid_2013#";
const std::wstring kInterfaceSuffix = L"#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
const std::wstring kPrinterPrefix = L"tessary-usb-";

// A device of the rig (or, for a stale entry, a name no device has) on a
// port, with a printer of the same name on that port.
struct Entry {
  std::wstring serial;
  DWORD port;
};
const Entry kEntries[] = {
    {L"ready", 201}, {L"offline", 202}, {L"cover-paper", 203}, {L"pieces", 204}, {L"three", 205},
    {L"silent", 206}, {L"late", 207},   {L"jammed", 208}, {L"hushed", 211}, {L"hushed-too", 212},
    // Port 209: a stale entry before the live one. Port 210: two stale ones.
    {L"0-stale", 209}, {L"spare", 209}, {L"1-stale", 210}, {L"2-stale", 210},
};

void setString(HKEY key, const wchar_t* name, const std::wstring& value) {
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void setDword(HKEY key, const wchar_t* name, DWORD value) {
  ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

platform::UniqueKey createKey(const std::wstring& path) {
  HKEY key = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr);
  EXPECT_EQ(rc, ERROR_SUCCESS) << "create HKLM\\" << fromWide(path);
  return platform::UniqueKey(key);
}

// Removes every subkey of HKLM\parent whose name begins with prefix.
void removeKeys(const std::wstring& parent, const std::wstring& prefix) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  platform::UniqueKey owner(key);
  std::vector<std::wstring> names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = static_cast<DWORD>(std::size(name));
    if (::RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (std::wstring_view(name, n).starts_with(prefix)) names.emplace_back(name, n);
  }
  for (const auto& n : names) ::RegDeleteTreeW(key, n.c_str());
}

std::wstring printerName(const std::wstring& serial) { return kPrinterPrefix + serial; }

void addPrinter(const std::wstring& name, const std::wstring& port) {
  auto key = createKey(kPrintersKey + L"\\" + name);
  setString(key.get(), L"Name", name);
  setString(key.get(), L"Port", port);
  setString(key.get(), L"Printer Driver", L"Generic / Text Only");
  setString(key.get(), L"Datatype", L"RAW");
  // Wine's spooler opens a printer only when its record names a print
  // processor, as every printer Windows installs does.
  setString(key.get(), L"Print Processor", L"winprint");
  setDword(key.get(), L"Attributes", 0x40);  // PRINTER_ATTRIBUTE_LOCAL
  setDword(key.get(), L"Status", 0);
}

// The registry entries of the whole rig, present for the test suite.
class UsbStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TearDownTestSuite();
    for (const auto& e : kEntries) {
      auto params = createKey(kClassKey + L"\\" + kInterfacePrefix + e.serial + kInterfaceSuffix +
                              L"\\#\\Device Parameters");
      setString(params.get(), L"Base Name", L"USB");
      setDword(params.get(), L"Port Number", e.port);
      if (e.serial.find(L"stale") == std::wstring::npos) {
        addPrinter(printerName(e.serial), toWide(usbPortName(e.port)).value());
      }
    }
    addPrinter(printerName(L"both-stale"), L"USB210");
    addPrinter(printerName(L"unplugged"), L"USB299");
    addPrinter(printerName(L"serial"), L"COM1:");
    // Pooled over several ports: the first USB one is asked.
    addPrinter(printerName(L"pooled"), L"LPT1:,USB201,USB202");
    addPrinter(printerName(L"pooled-serial"), L"COM1:,LPT1:");
  }

  static void TearDownTestSuite() {
    removeKeys(kClassKey, kInterfacePrefix);
    removeKeys(kPrintersKey, kPrinterPrefix);
  }

  std::unique_ptr<Printing> printing = makeWindowsPrinting();

  Expected<USBPrinterStatus> query(const std::wstring& serial, std::int64_t timeoutMs) {
    return printing->USBStatusQuery(Context::background(), fromWide(printerName(serial)), timeoutMs);
  }
};

const USBPrinterStatus kReady{true, "", true};
const USBPrinterStatus kUnresponsive{false, "printer is unresponsive (busy, offline, or cover open)", false};

TEST_F(UsbStatusTest, ThePrintersOnUsbPortsAreListed) {
  auto names = printing->EnumPrinters();
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_NE(std::find(names->begin(), names->end(), "tessary-usb-ready"), names->end());
}

TEST_F(UsbStatusTest, RepliesAreReadAndClassified) {
  struct Case {
    const wchar_t* serial;
    std::int64_t timeoutMs;
    USBPrinterStatus want;
  } cases[] = {
      {L"ready", 10000, kReady},
      {L"offline", 10000, {false, "offline", true}},
      {L"cover-paper", 10000, {false, "cover is open", true}},
      // Two bytes, then two more 150 ms later.
      {L"pieces", 10000, {false, "out of paper or the cover is open", true}},
      {L"three", 300, kUnresponsive},
      {L"silent", 300, kUnresponsive},
      // A stale entry comes first and cannot be opened.
      {L"spare", 10000, kReady},
      {L"pooled", 10000, kReady},
      // The spooler finds a printer whatever the letter case of its name.
      {L"READY", 10000, kReady},
      {L"Offline", 10000, {false, "offline", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fromWide(c.serial));
    auto s = query(c.serial, c.timeoutMs);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.want);
  }
}

TEST_F(UsbStatusTest, AReadLeftOverFromATimeOutDoesNotTakeTheNextReply) {
  // The device ignores the first query and answers every later one at
  // once: the first read must be gone, cancelled and finished, before the
  // second query's reply comes.
  auto first = query(L"late", 300);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, kUnresponsive);
  auto second = query(L"late", 10000);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, kReady);
}

TEST_F(UsbStatusTest, ADeviceThatTakesNoDataAnswersAsNoReplyWithinTheLimit) {
  auto start = Clock::now();
  auto s = query(L"jammed", 300);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, kUnresponsive);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(UsbStatusTest, PrintersThatCannotBeAskedGiveTheWordsTheAgentLinkLooksFor) {
  struct Case {
    const wchar_t* serial;
    std::string error;
  } cases[] = {
      {L"unplugged", "disconnected: not connected (unplugged or powered off?)"},
      {L"both-stale", "disconnected: cannot open USB device: " + systemErrorText(ERROR_FILE_NOT_FOUND)},
      {L"serial", "unsupported: port 'COM1:' is not a USB port"},
      {L"pooled-serial", "unsupported: port 'COM1:,LPT1:' is not a USB port"},
      {L"no-such-printer", "printer not found"},
  };
  for (const auto& c : cases) {
    auto s = query(c.serial, 300);
    ASSERT_FALSE(s) << fromWide(c.serial);
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// The real devices, with an event fired as each read begins.
class SignallingDevices final : public Devices {
 public:
  Event reading;

  Expected<std::unique_ptr<RegistryKey>> openLocalMachine(std::u16string_view path) override {
    return real_->openLocalMachine(path);
  }
  Expected<std::unique_ptr<Device>> open(std::u16string_view path) override {
    auto d = real_->open(path);
    if (!d) return d;
    return std::unique_ptr<Device>(new Signalling(std::move(*d), reading));
  }

 private:
  struct Signalling final : Device {
    Signalling(std::unique_ptr<Device> real, Event& reading) : real(std::move(real)), reading(reading) {}
    Transfer write(std::span<const std::uint8_t> data, const Context& ctx, TimePoint deadline) override {
      return real->write(data, ctx, deadline);
    }
    Transfer read(std::span<std::uint8_t> buf, const Context& ctx, TimePoint deadline) override {
      reading.fire();
      return real->read(buf, ctx, deadline);
    }
    std::unique_ptr<Device> real;
    Event& reading;
  };

  std::unique_ptr<Devices> real_ = makeWindowsDevices();
};

TEST_F(UsbStatusTest, AnEndedContextEndsTheWaitForTheReplyAndLeavesNoReadBehind) {
  // Each device ignores the first query and answers every later one at
  // once; the limit is one no test run could wait out.
  struct Case {
    const wchar_t* serial;
    bool byDeadline;
    std::string error;
  } cases[] = {
      {L"hushed", false, "status query cancelled: context canceled"},
      {L"hushed-too", true, "status query cancelled: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fromWide(c.serial));
    SignallingDevices devices;
    auto [ctx, cancel] = c.byDeadline ? Context::withTimeout(Context::background(), 300ms)
                                      : Context::withCancel(Context::background());
    std::jthread canceller;
    if (!c.byDeadline) {
      canceller = std::jthread([&, cancel = cancel] {
        EXPECT_TRUE(devices.reading.waitUntil(Clock::now() + 60s));
        cancel();
      });
    }
    auto start = Clock::now();
    auto s = USBStatusQuery(winspoolDrv(), devices, realPacer(), ctx, fromWide(printerName(c.serial)), 3600 * 1000);
    EXPECT_LT(Clock::now() - start, 1h);
    cancel();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    // The cancelled read was over before the query returned: the answer
    // to the next query is not taken by it.
    auto next = query(c.serial, 10000);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, kReady);
  }
}

}  // namespace
}  // namespace tessary::winspool
